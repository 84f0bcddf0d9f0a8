#pragma once
// The strict JSON core: reader, writer, value tree and record helpers.
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
