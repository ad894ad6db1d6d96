#pragma once

#include "MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace vorda::agent {

/// Runs each task on the main thread's event loop, in the order queued.
class QtMainQueue : public MainQueue
{
public:
    void dispatchAsync(std::function<void()> task) override
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    }
};

} // namespace vorda::agent
