/* Asks the Wayland compositor for an xdg-activation token and prints it: what a notification
 * server does before it tells a program that the user invoked its notification. Usage:
 * wayland-activation-token [APP_ID]   (WAYLAND_DISPLAY as for any client) */
#include "xdg-activation-v1-client-protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wayland-client.h>

/* Gets one activation token through an asynchronous protocol, with the two static pointers as the
   link between callbacks and main. Dispatching events in main runs the listeners: global fills
   activation, done fills token. main tests each pointer after its wait, and NULL there means the
   event never came. */
static struct xdg_activation_v1* activation;
static char* token;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version)
{
    (void)data;
    (void)version;
    /* Called once for each global the compositor announces; the others are passed over. Binding
       version 1 keeps to the oldest form of the interface. */
    if (strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
    }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static void done(void* data, struct xdg_activation_token_v1* object, const char* value)
{
    (void)data;
    (void)object;
    /* The string belongs to the event being dispatched, so it is copied; main frees the copy. */
    token = strdup(value);
}

static const struct xdg_activation_token_v1_listener token_listener = {done};

int main(int argc, char** argv)
{
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wayland-activation-token: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* Waits until the announcements asked for above have been handled; before that, activation
       would still be NULL. */
    wl_display_roundtrip(display);
    if (!activation) {
        fprintf(stderr, "wayland-activation-token: the compositor has no xdg_activation_v1\n");
        return 1;
    }
    struct xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
    xdg_activation_token_v1_add_listener(request, &token_listener, NULL);
    if (argc > 1) {
        xdg_activation_token_v1_set_app_id(request, argv[1]);
    }
    /* The app id has to be set before the commit, which ends the request's setup. */
    xdg_activation_token_v1_commit(request);
    while (!token && wl_display_dispatch(display) != -1) {
    }
    if (!token) {
        fprintf(stderr, "wayland-activation-token: no token\n");
        return 1;
    }
    printf("%s\n", token);
    free(token);
    xdg_activation_token_v1_destroy(request);
    xdg_activation_v1_destroy(activation);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
