#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace zvproxy {

// Runs io as io.run() does (until it is stopped or out of work; handlers' exceptions pass through) and
// answers the number of handlers run, but does not put the thread to sleep at once after traffic: once a
// handler ran that noted traffic (noteTraffic), the thread keeps taking ready work without blocking until
// nothing more has been noted for `spin`, and only then waits in the kernel again. A datagram that arrives
// within that window (the relay's answer, the game's next packet) is taken without waking a sleeping
// thread, which on a virtual machine costs tens of microseconds per hop. Each spin that saw nothing more
// come halves the next, down to none; traffic that comes within `spin` of the thread's going to sleep
// brings the full spin back. So a quick exchange keeps the thread awake, traffic paced slower than the spin
// soon costs it nothing, and without traffic the loop never spins: timers and control work alone let the
// thread sleep as io.run() would. A spin of zero is io.run().
std::size_t runSpinningAfterTraffic(boost::asio::io_context& io, std::chrono::nanoseconds spin);

// Called by a handler that moved a datagram, on the thread that runs runSpinningAfterTraffic (elsewhere it
// does nothing).
void noteTraffic();

// How long the engine's thread stays awake after a datagram at most: long enough for the answer of a nearby
// relay or the next datagram of a quick exchange.
inline constexpr std::chrono::microseconds kTrafficSpin{60};

}  // namespace zvproxy
