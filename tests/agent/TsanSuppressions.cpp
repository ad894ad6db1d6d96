// libzmq is not built with ThreadSanitizer: the hand-over between a socket's user thread
// and libzmq's I/O thread runs through lock-free queues the sanitizer cannot see. Ignore
// what libzmq itself does; our own code stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libzmq.so.5\n"
           "race:libzmq.so.5\n";
}
