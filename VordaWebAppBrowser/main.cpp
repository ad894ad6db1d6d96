/*
 * Passes the arguments on and returns the browser's exit code.
 */
#include "BrowserApplication.h"

int main(int argc, char** argv)
{
    return vorda::browser::runBrowserApplication(argc, argv);
}
