// The keychain as a module (ModulePasswordStore.h): the agent loads it at its first use.
#include "ModulePasswordStore.h"
#include "SecretServicePasswordStore.h"

extern "C" __attribute__((visibility("default"))) vorda::agent::PasswordStore*
vorda_keychain_create(long long budgetMilliseconds)
{
    static_assert(
        std::is_same_v<decltype(&vorda_keychain_create), vorda::agent::KeychainModuleEntry>);
    try {
        return new vorda::agent::SecretServicePasswordStore(
            std::chrono::milliseconds(budgetMilliseconds));
    } catch (...) {
        // Nothing may leave the module but the pointer.
        return nullptr;
    }
}
