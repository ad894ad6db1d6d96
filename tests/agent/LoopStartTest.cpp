// The endpoint's loop thread may serve a request at once, before run() has returned. This
// program holds run() inside the creation of the loop thread (pthread_create is wrapped
// here, so the executable's definition wins over the C library's) until the handler of a
// request queued before run() is done, so the handler always comes first.

#include "AgentTestSupport.h"
#include "ReplyEndpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<bool> gHoldNextThread{false};
std::mutex gMutex;
std::condition_variable gChanged;
bool gHandlerDone = false;

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int result = real(thread, attributes, start, argument);
    if (result == 0 && gHoldNextThread.exchange(false)) {
        std::unique_lock lock(gMutex);
        gChanged.wait_for(lock, std::chrono::seconds(60), [] { return gHandlerDone; });
    }
    return result;
}

namespace vorda::agent::test {
namespace {

TEST(LoopStartTest, ARequestServedBeforeRunReturnsIsRepliedOnTheLoopThread)
{
    TempDir dir;
    TempDir runtime;
    EndpointSettings settings;
    settings.socketDir = dir.path().string();
    settings.lockDir = runtime.path().string();
    settings.requestPace = std::chrono::milliseconds(0);
    LogCapture log;
    ReplyEndpoint endpoint(settings, log.sink());
    ASSERT_TRUE(endpoint.bind().ok());

    // Queued before the loop thread exists, so it is the first thing that thread serves.
    Peer peer(endpoint.endpoint(), std::chrono::seconds(30));
    peer.send("request");

    std::optional<std::string> replyDuringHandler;
    gHoldNextThread = true;
    endpoint.run([&](ReplyEndpoint::RequestId request, const std::string&) {
        endpoint.reply(request, "answer");
        // Sent from here, the reply reaches the peer now; handed over, it would go out only
        // after this handler returned (the browser start of a BrowserLink comes first).
        // run() is held until this is done, so the peer is used by one thread at a time.
        replyDuringHandler = peer.receive();
        std::lock_guard lock(gMutex);
        gHandlerDone = true;
        gChanged.notify_all();
    });
    {
        std::unique_lock lock(gMutex);
        ASSERT_TRUE(gChanged.wait_for(lock, std::chrono::seconds(60), [] { return gHandlerDone; }));
    }
    EXPECT_EQ(replyDuringHandler, std::optional<std::string>("answer"))
        << "the reply waited for the handler to return";
    endpoint.close();
}

} // namespace
} // namespace vorda::agent::test
