// Services of every run that are not mathematics: owned index-range arrays, growable text,
// the host operations (console, pause, host memory), the run log, stops, and the run-wide
// values.
#ifndef TORVA_BASE_BASE_H
#define TORVA_BASE_BASE_H

#include "base/arrays.h"
#include "base/host.h"
#include "base/parallel.h"
#include "base/runwide.h"

#endif
