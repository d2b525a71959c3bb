#pragma once
// OpenSSH port forwarding on loopback, the encrypted tunnel users compare the daemon's wss://
// path with: an sshd of our own on a free port with a host key made for the run, and
// `ssh -N -L` into it with a user key made for the run, cipher aes128-gcm@openssh.com.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ostreld/testing/child.hpp"

namespace ostreld::bench {

/// A running forward: connections to 127.0.0.1:`port` reach the target through ssh and sshd.
struct SshForward {
  testing::Child sshd;
  testing::Child ssh;
  std::uint16_t port = 0;
};

/// Starts sshd and `ssh -L` to 127.0.0.1:`target` with their keys and files in `dir`, and
/// returns once the forward listens. Nullopt with the reason in `why` when OpenSSH (ssh,
/// ssh-keygen, sshd) is not installed or a step fails; every wait is bounded.
std::optional<SshForward> start_ssh_forward(const std::filesystem::path& dir, std::uint16_t target,
                                            std::string& why);

}  // namespace ostreld::bench
