#pragma once

#include <functional>

namespace vorda::agent {

/// Hands work to the main thread. Tasks run one at a time, in the order they were queued.
/// dispatchAsync may be called from any thread and returns at once.
class MainQueue
{
public:
    virtual ~MainQueue() = default;
    virtual void dispatchAsync(std::function<void()> task) = 0;
};

} // namespace vorda::agent
