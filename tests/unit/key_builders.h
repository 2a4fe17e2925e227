// Keys as the key tests write them: a character code, or a scan code alone.
#pragma once

#include "host/host.h"

#include <cstdint>

constexpr Key code(int value)
{
    return Key{static_cast<uint8_t>(value), ScanCode::none};
}

constexpr Key scan(ScanCode value)
{
    return Key{0, value};
}

// A scan code by its number, for codes the enumeration does not name.
constexpr Key scan(int value)
{
    return Key{0, static_cast<ScanCode>(value)};
}
