"""The credential window as a screen-reader user meets it, over a real AT-SPI bus.

For one language: starts the agent, and for each prompt form walks the window's accessibility
tree (names, roles, label relations, one shortcut per control, the retry message as name and
description), drives it with the keyboard alone (xdotool: the field shortcuts, typing, the
Print shortcut) and checks the reply. Every AT-SPI event of the run is recorded; no event may
carry a typed or a remembered password, and the password field's text events carry only mask
characters. The second login-and-password prompt opens with a password remembered in the
(private) keyring and prints it without it ever passing through the field.

Usage: atspi_credentials.py AGENT VORDA_REQUEST TS_DIR LANGUAGE [WORK]   (LANGUAGE: en, de or fr)
Runs inside a display, a session bus with a keyring and an AT-SPI bus (atspi-credentials.sh).
"""

import atexit
import json
import os
import pwd
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import pyatspi
from gi.repository import Atspi, GLib

DEADLINE = 60.0  # seconds; generous, the machine may be busy
FORMS = ["Login", "LoginRetry", "LoginAndPassword", "LoginAndPasswordRetry"]
LOCALES = {"en": "en_GB.UTF-8", "de": "de_DE.UTF-8", "fr": "fr_FR.UTF-8"}
MASKS = set("\u2022\u25cf*")

agent_path, request_path, ts_dir, language = sys.argv[1:5]
# Inside the caller's work folder when given (its clean-up covers a killed run too), and
# removed at exit either way.
work = tempfile.mkdtemp(prefix="vorda-atspi.", dir=sys.argv[5] if len(sys.argv) > 5 else None)
atexit.register(shutil.rmtree, work, True)
events = []
agent = None
current_form = "start"


def fail(message):
    print(f"FAIL ({language}, {current_form}): {message}", file=sys.stderr)
    if agent is not None:
        agent.kill()
        agent.wait()
        with open(os.path.join(work, "agent.log"), encoding="utf-8", errors="replace") as log:
            print("--- agent log:\n" + log.read(), file=sys.stderr)
    sys.exit(1)


def load_translations():
    table = {}
    if language == "en":
        return table
    root = ElementTree.parse(os.path.join(ts_dir, f"vorda_{language}.ts")).getroot()
    for context in root.iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            table[(name, message.findtext("source"))] = message.findtext("translation")
    return table


TRANSLATIONS = load_translations()


def tr(source, context="CredentialWindowController"):
    if language == "en":
        return source
    text = TRANSLATIONS.get((context, source))
    if not text:
        fail(f"no translation of {source!r}")
    return text


def without_mnemonic(text):
    return re.sub(r"&(.)", r"\1", text)


# --- events -------------------------------------------------------------------------------

def record(event):
    try:
        role = event.source.getRoleName() if event.source else ""
        name = event.source.name if event.source else ""
    except Exception:  # the source may be gone already
        role, name = "", ""
    data = event.any_data
    events.append({"form": current_form, "type": event.type, "role": role, "name": name,
                   "data": data if isinstance(data, str) else "",
                   "text": f"{event.type} {name} {data!r}"})


for kind in ["object:text-changed", "object:text-caret-moved", "object:text-selection-changed",
             "object:property-change", "object:state-changed", "object:children-changed",
             "object:visible-data-changed", "object:value-changed", "object:announcement",
             "focus:", "window:"]:
    pyatspi.Registry.registerEventListener(record, kind)

context = GLib.MainContext.default()


def pump():
    while context.iteration(False):
        pass


def wait_for(what, predicate, deadline=DEADLINE, required=True):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        pump()
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    if required:
        fail(f"timed out waiting for {what}")
    return None


# --- the tree -----------------------------------------------------------------------------

def agent_application():
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == agent.pid:
                # States and names change while the test watches: ask the agent every time
                # rather than trust a client-side copy.
                app.set_cache_mask(Atspi.Cache.NONE)
                return app
        except Exception:
            continue
    return None


def state(accessible):
    accessible.clear_cache()
    return accessible.getState()


def showing(accessible):
    return state(accessible).contains(pyatspi.STATE_SHOWING)


def descendants(accessible):
    for child in accessible:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def credential_dialog():
    app = agent_application()
    if app is None:
        return None
    for child in app:
        if child is not None and child.getRoleName() == "dialog" and showing(child):
            return child
    return None


def key_bindings(accessible):
    try:
        action = accessible.queryAction()
    except NotImplementedError:
        return []
    return [action.getKeyBinding(i) for i in range(action.nActions)]


def alt_letter(binding):
    match = re.fullmatch(r"(?i)(?:alt\+|<alt>)(.)", binding or "")
    return match.group(1).lower() if match else None


def labelled_by(accessible):
    names = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def one(controls, role, name):
    found = [c for c in controls if c.getRoleName() == role and c.name == name]
    if len(found) != 1:
        seen = [(c.getRoleName(), c.name) for c in controls]
        fail(f"expected one showing {role} named {name!r}, found {len(found)} among {seen}")
    return found[0]


def focused(accessible):
    return state(accessible).contains(pyatspi.STATE_FOCUSED)


# --- the checks ---------------------------------------------------------------------------

def check_window(form, remembered):
    """Checks the showing window; returns its controls and shortcut letters."""
    dialog = wait_for("the credential window on the AT-SPI bus", credential_dialog)
    wanted = tr("Release print job")
    wait_for(f"the dialog's name {wanted!r}", lambda: dialog.name == wanted)
    retry_text = tr("The login or password was not accepted. Please check them and try again.")
    retry = "Retry" in form
    # The window's description tells the retry at once, before anything is focused.
    wait_for("the dialog's description",
             lambda: (retry_text in dialog.description) == retry)
    controls = [c for c in descendants(dialog) if showing(c)]

    login = one(controls, "text", tr("Login"))
    if labelled_by(login) != [without_mnemonic(tr("&Login:"))]:
        fail(f"login field labelled by {labelled_by(login)}")
    if (retry_text in login.description) != retry:
        fail(f"login field description {login.description!r}")
    messages = [c for c in controls if c.getRoleName() == "label" and c.name == retry_text]
    if len(messages) != (1 if retry else 0):
        fail(f"retry message shown {len(messages)} times as a label named by its text")

    passwords = [c for c in controls if c.getRoleName() == "password text"]
    password = None
    if "Password" in form:
        password = one(controls, "password text", tr("Password"))
        if labelled_by(password) != [without_mnemonic(tr("Pass&word:"))]:
            fail(f"password field labelled by {labelled_by(password)}")
        text = password.queryText()
        if text.getText(0, -1) != "":
            fail("the password field reads back text")
        remembered_note = tr("The remembered password is used unless you type another.")
        if (password.description == remembered_note) != remembered:
            fail(f"password field description {password.description!r}")
    elif passwords:
        fail("a password field is shown in a login-only prompt")

    remember_text = "&Remember my login and password" if "Password" in form else "&Remember my login"
    remember = one(controls, "check box", without_mnemonic(tr(remember_text)))
    print_button = one(controls, "push button", tr("Print"))

    # One shortcut per control.
    owners = {}
    for control in controls:
        for letter in {alt_letter(b) for b in key_bindings(control)} - {None}:
            owners.setdefault(letter, set()).add((control.getRoleName(), control.name))
    for letter, who in owners.items():
        if len(who) > 1:
            fail(f"Alt+{letter} belongs to {sorted(who)}")

    def letter_of(control):
        letters = {alt_letter(b) for b in key_bindings(control)} - {None}
        if len(letters) != 1:
            fail(f"{control.name!r} has shortcuts {key_bindings(control)}")
        return letters.pop()

    return {"dialog": dialog, "login": login, "password": password, "remember": remember,
            "print": print_button, "print_key": letter_of(print_button),
            "login_key": letter_of(login), "remember_key": letter_of(remember),
            "password_key": letter_of(password) if password else None}


def activate(window, dialog):
    """Gives the window the keyboard, as a user does by clicking it. The next prompt comes
    right after the reply, as a retry does: a window that Qt does not count as active then
    would ignore the keyboard."""
    xdotool("windowactivate", "--sync", window)
    wait_for("the window active", lambda: state(dialog).contains(pyatspi.STATE_ACTIVE))


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def press(letter):
    xdotool("key", "--clearmodifiers", f"alt+{letter}")


def ask(form, job_id):
    out = open(os.path.join(work, f"reply-{job_id}.json"), "w+", encoding="utf-8")
    process = subprocess.Popen([request_path, "--socket-dir", work, "--type", form, "--job-id",
                                str(job_id), "--timeout", str(int(DEADLINE * 2))], stdout=out)
    return process, out


def reply_of(process, out):
    wait_for("the reply", lambda: process.poll() is not None)
    if process.returncode != 0:
        fail(f"vorda-request exited {process.returncode}")
    out.seek(0)
    return json.load(out)


def run_prompt(form, job_id, remembered=None, type_password=None, toggle_remember=False,
               want=None):
    global current_form
    current_form = form + (" remembered" if remembered else "")
    process, out = ask(form, job_id)
    # The agent's one visible window (there is no tray on this display).
    window = wait_for("the credential window on the display", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(agent.pid)],
        capture_output=True, text=True).stdout.split())[0]
    w = check_window(form, remembered is not None)
    activate(window, w["dialog"])
    if remembered is None:
        press(w["login_key"])
        wait_for("the login field focused by its shortcut", lambda: focused(w["login"]))
        xdotool("type", "--delay", "30", want["login"])
    if type_password is not None:
        press(w["password_key"])
        wait_for("the password field focused by its shortcut", lambda: focused(w["password"]))
        before = count_password_changes()
        xdotool("type", "--delay", "30", type_password)
        # The field reports each change, without its text.
        wait_for("the password field's change events",
                 lambda: count_password_changes() - before >= len(type_password))
    if toggle_remember:
        press(w["remember_key"])
        wait_for("the check box toggled by its shortcut",
                 lambda: state(w["remember"]).contains(pyatspi.STATE_CHECKED) !=
                 (remembered is not None))
    press(w["print_key"])
    reply = reply_of(process, out)
    for key in ("messageType", "login", "password"):
        if reply.get(key) != want[key]:
            fail(f"reply {key} is {reply.get(key)!r}, expected {want[key]!r}")
    wait_for("the window hidden", lambda: credential_dialog() is None)
    print(f"{language} {current_form}: names, roles, labels, shortcuts, messages and reply ok")


def count_password_changes():
    return sum(1 for e in events
               if e["type"].startswith("object:text-changed") and e["role"] == "password text")


def main():
    global agent, current_form
    env = dict(os.environ, LANG=LOCALES[language], LANGUAGE=language,
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    log = open(os.path.join(work, "agent.log"), "w", encoding="utf-8")
    agent = subprocess.Popen([agent_path, "--socket-dir", work, "--request-pace-ms", "0",
                              "--browser-path", "/bin/true"], env=env, stdout=log,
                             stderr=subprocess.STDOUT)
    socket = os.path.join(work, "vorda-" + pwd.getpwuid(os.getuid()).pw_name)
    wait_for("the agent's socket", lambda: os.path.exists(socket))
    app = wait_for("the agent on the AT-SPI bus", agent_application)
    if app.name != tr("Vorda printing", "vorda::agent::AppDelegate"):
        fail(f"the agent is named {app.name!r} on the accessibility bus")

    login = f"atspi-{language}"
    typed = "Tq" + secrets.token_hex(6)
    remembered = "Rz" + secrets.token_hex(6)
    run_prompt("Login", 1, want={"messageType": "Print", "login": login, "password": ""})
    run_prompt("LoginRetry", 2, want={"messageType": "Print", "login": login, "password": ""})
    run_prompt("LoginAndPassword", 3, type_password=typed,
               want={"messageType": "Print", "login": login, "password": typed})
    run_prompt("LoginAndPasswordRetry", 4, type_password=remembered, toggle_remember=True,
               want={"messageType": "Print", "login": login, "password": remembered})
    # Remembered: the login and the keychain's password, which never enters the field. (A
    # password retry never offers it, so both remembered prompts are first requests.)
    run_prompt("LoginAndPassword", 5, remembered=remembered,
               want={"messageType": "Print", "login": login, "password": remembered})
    # Forgotten again, and the remembered password is still the one sent.
    run_prompt("LoginAndPassword", 6, remembered=remembered, toggle_remember=True,
               want={"messageType": "Print", "login": login, "password": remembered})

    current_form = "events"
    pump()
    if not any(e["role"] == "text" and e["type"].startswith("object:text-changed:insert")
               for e in events):
        fail("no text-changed event of the login field: the listener hears nothing")
    for e in events:
        for secret in (typed, remembered):
            if secret in e["text"]:
                fail(f"a password in an event ({e['form']}): {e['type']}")
        if e["role"] == "password text" and e["type"].startswith("object:text-changed"):
            if set(e["data"]) - MASKS:
                fail(f"password text in an event ({e['form']}): {e['type']} {e['data']!r}")
            # Nothing is typed there: a change means the remembered password entered the field.
            if e["form"].endswith("remembered"):
                fail(f"the password field changed in a remembered prompt: {e['type']}")
    print(f"{language}: {len(events)} AT-SPI events, none with password text")
    agent.terminate()
    agent.wait(timeout=DEADLINE)


main()
