// TCP ports on 127.0.0.1 for servers that a test starts.
#pragma once

namespace testsupport {

// A loopback port that was free a moment ago. Another process may take it
// before ours binds it, so starters retry with a fresh port when that happens.
unsigned short freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool acceptsOnLoopback(unsigned short port);

} // namespace testsupport
