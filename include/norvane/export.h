// NORVANE_EXPORT marks what the shared library exports: the public interface only, everything
// else is hidden.
#pragma once

#if defined(NORVANE_SHARED_BUILD)
#define NORVANE_EXPORT __attribute__((visibility("default")))
#define NORVANE_HIDDEN __attribute__((visibility("hidden")))
#else
#define NORVANE_EXPORT
#define NORVANE_HIDDEN
#endif
