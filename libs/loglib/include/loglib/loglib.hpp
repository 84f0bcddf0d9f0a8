#pragma once
// Everything a program needs to log; see log.hpp for the call-site macros.
#include "loglib/log.hpp"
#include "loglib/perf_span.hpp"
#include "loglib/value.hpp"
#include "loglib/writer.hpp"
