// The library's public interface in one include: the channel, its records, handlers and
// enumerations.
#pragma once

#include "norvane/channel.h"
#include "norvane/datetime.h"
#include "norvane/enums.h"
#include "norvane/handler.h"
#include "norvane/records.h"
#include "norvane/text.h"
