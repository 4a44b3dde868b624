// Included first by everything that uses Boost: Boost 1.74's coroutine and
// Asio headers use std::exchange without including <utility> (g++ 12).
#pragma once
#include <utility>
