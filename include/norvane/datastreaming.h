// The library's public interface in one include: the channel, its records, handlers,
// enumerations and the event queue.
#pragma once

#include "norvane/channel.h"
#include "norvane/datetime.h"
#include "norvane/enums.h"
#include "norvane/event_queue.h"
#include "norvane/handler.h"
#include "norvane/records.h"
#include "norvane/text.h"
