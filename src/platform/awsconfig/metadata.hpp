// Credentials from the container credentials endpoint and from the EC2 instance-metadata service
// (IMDSv2).
//
// Container: AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or http to a loopback address or the
// container agent addresses), else AWS_CONTAINER_CREDENTIALS_RELATIVE_URI below
// http://169.254.170.2; the Authorization header from AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or
// AWS_CONTAINER_AUTHORIZATION_TOKEN. Neither variable set: not loaded.
// Instance metadata: never asked while AWS_EC2_METADATA_DISABLED is "true" (not loaded). The
// endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254 (or
// http://[fd00:ec2::254] when AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE is IPv6). A session token
// is taken with PUT /latest/api/token, then the role name and its credentials are read.
#pragma once

#include <memory>

#include "platform/awsconfig/credentials.hpp"

namespace ostrel::awsconfig {

std::shared_ptr<Provider> container_provider(std::shared_ptr<const ResolverContext> ctx);
std::shared_ptr<Provider> imds_provider(std::shared_ptr<const ResolverContext> ctx);

}  // namespace ostrel::awsconfig
