/* exported init */
// Test sessions only: lets the test read windows, focus and notifications through Eval.
class Extension {
    enable() {
        global.context.unsafe_mode = true;
    }

    disable() {
        global.context.unsafe_mode = false;
    }
}

function init() {
    return new Extension();
}
