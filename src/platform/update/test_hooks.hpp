// Link-time hooks for test binaries. The program defines none of them, so a built program always
// trusts the system roots; a test binary that defines `ca_file` makes the updater trust that CA
// file instead (a certificate the test made for its local HTTPS server).
#pragma once

namespace ostrel::update::test_hooks {

// A PEM file of CA certificates to verify the servers with; nullptr: the system roots.
[[gnu::weak]] const char* ca_file();

}  // namespace ostrel::update::test_hooks
