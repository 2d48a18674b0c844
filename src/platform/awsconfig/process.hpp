// credential_process: runs the user's configured command without a shell and reads the
// credentials it prints.
//
// The command line is split into argv the way the AWS CLI splits it (POSIX shell words: blanks
// separate words, single quotes keep everything, double quotes keep everything but \" and \\,
// a backslash outside quotes keeps the next character; nothing is expanded). argv[0] is looked
// up in PATH. Standard input is /dev/null; standard output is read up to a bound; standard error
// is kept (at most 4 KiB) for the failure text. A process that runs past the timeout, or whose
// output passes the bound, is killed.
// Output: a JSON object with "Version": 1, AccessKeyId, SecretAccessKey, optional SessionToken and
// optional Expiration (RFC 3339). The output buffer is wiped.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/awsconfig/credentials.hpp"

namespace ostrel::awsconfig {

// Splits a command line into words; the failure text when a quote is not closed.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view line);

// One run of the command (no caching).
CredentialsResult run_credential_process(std::string_view command_line, const ResolverContext& ctx,
                                         std::stop_token stop);

}  // namespace ostrel::awsconfig
