#pragma once

// The runtime in one include: executors, tasks and timers.
#include "core/async/Await.h"
#include "core/async/Clock.h"
#include "core/async/Executor.h"
#include "core/async/MainLoop.h"
#include "core/async/ManualLoop.h"
#include "core/async/RepeatingTimer.h"
#include "core/async/SerialQueue.h"
#include "core/async/Strand.h"
#include "core/async/Task.h"
#include "core/async/TaskHandle.h"
#include "core/async/ThreadPool.h"
