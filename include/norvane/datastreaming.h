// The library's public interface in one include: the channel, its records, handlers,
// enumerations, the event queue, the log hook, printing and the window model.
#pragma once

#include "norvane/channel.h"
#include "norvane/datetime.h"
#include "norvane/enums.h"
#include "norvane/event_queue.h"
#include "norvane/handler.h"
#include "norvane/log.h"
#include "norvane/printing.h"
#include "norvane/records.h"
#include "norvane/text.h"
#include "norvane/window.h"
