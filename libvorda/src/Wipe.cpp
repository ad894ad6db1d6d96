#include "vorda/Wipe.h"

#include <cstring>

namespace vorda {

void wipe(std::string& text) noexcept
{
    // Growing to the capacity never reallocates, and makes the whole buffer ours to clear:
    // a shorter secret may sit behind a longer one that was there before.
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

void wipe(void* data, std::size_t size) noexcept
{
    if (data && size > 0) {
        explicit_bzero(data, size);
    }
}

void wipe(std::optional<std::string>& text) noexcept
{
    if (text) {
        wipe(*text);
        text.reset();
    }
}

} // namespace vorda
