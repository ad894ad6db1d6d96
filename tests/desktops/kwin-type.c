/* Types into the focused window through KWin's org_kde_kwin_fake_input, for the KDE
 * session test (KWin gives ordinary clients no virtual keyboard). Each argument is text in
 * the US layout, one key by name ("-k Tab", "-k Return", "-k Escape", "-k Shift_L"), or a
 * left click at a point of the screen ("-c X Y").
 * KWin offers the interface only to a program a .desktop file grants it. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input *fake;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *iface,
                   uint32_t version)
{
    (void)data;
    if (!strcmp(iface, org_kde_kwin_fake_input_interface.name)) {
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface,
                                version < 4 ? version : 4);
    }
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener listener = {global, global_remove};

static int key_of(char c, int *shift)
{
    static const int letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                  KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                  KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    static const int digits[] = {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5,
                                 KEY_6, KEY_7, KEY_8, KEY_9, KEY_0};
    static const char plain[] = "1234567890", shifted[] = "!@#$%^&*()";
    const char *p;
    *shift = 0;
    if (c >= 'a' && c <= 'z')
        return letters[c - 'a'];
    if (c >= 'A' && c <= 'Z') {
        *shift = 1;
        return letters[c - 'A'];
    }
    if (c && (p = strchr(plain, c)))
        return digits[p - plain];
    if (c && (p = strchr(shifted, c))) {
        *shift = 1;
        return digits[p - shifted];
    }
    switch (c) {
    case ' ': return KEY_SPACE;
    case '-': return KEY_MINUS;
    case '.': return KEY_DOT;
    case ',': return KEY_COMMA;
    case '/': return KEY_SLASH;
    case ':': *shift = 1; return KEY_SEMICOLON;
    default: return -1;
    }
}

static int named_key(const char *name)
{
    static const struct {
        const char *name;
        int key;
    } keys[] = {{"Tab", KEY_TAB},         {"Return", KEY_ENTER}, {"Escape", KEY_ESC},
                {"Shift_L", KEY_LEFTSHIFT}, {"BackSpace", KEY_BACKSPACE}};
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        if (!strcmp(keys[i].name, name))
            return keys[i].key;
    }
    return -1;
}

static void press(int key, int shift)
{
    if (shift)
        org_kde_kwin_fake_input_keyboard_key(fake, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_PRESSED);
    org_kde_kwin_fake_input_keyboard_key(fake, key, WL_KEYBOARD_KEY_STATE_PRESSED);
    org_kde_kwin_fake_input_keyboard_key(fake, key, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (shift)
        org_kde_kwin_fake_input_keyboard_key(fake, KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_RELEASED);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s TEXT | -k KEY ...\n", argv[0]);
        return 2;
    }
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "the compositor offers no org_kde_kwin_fake_input\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "kwin-type", "test input");
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-c") && i + 2 < argc) {
            int x = atoi(argv[i + 1]), y = atoi(argv[i + 2]);
            i += 2;
            org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(x),
                                                            wl_fixed_from_int(y));
            wl_display_roundtrip(display);
            org_kde_kwin_fake_input_button(fake, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
            org_kde_kwin_fake_input_button(fake, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
            wl_display_roundtrip(display);
            continue;
        }
        if (!strcmp(argv[i], "-k") && i + 1 < argc) {
            int key = named_key(argv[++i]);
            if (key < 0) {
                fprintf(stderr, "unknown key %s\n", argv[i]);
                status = 2;
                continue;
            }
            press(key, 0);
            wl_display_roundtrip(display);
            continue;
        }
        for (const char *s = argv[i]; *s; s++) {
            int shift, key = key_of(*s, &shift);
            if (key < 0) {
                fprintf(stderr, "cannot type %c\n", *s);
                status = 2;
                continue;
            }
            press(key, shift);
            wl_display_roundtrip(display);
            /* One key at a time, as a person types: a client reads each event in turn. */
            usleep(10000);
        }
    }
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return status;
}
