// The upload id a CreateMultipartUpload answer names, checked before any part uses it.
//
// Real services answer ids of tens to a few hundred visible ASCII characters. A longer one, or one
// holding other bytes, cannot be trusted to name the upload in the part, completion and abort
// requests (a 10 MiB id makes every such request impossible to build), so it is refused before
// the first part; the upload it opened is still aborted whenever an abort request can carry it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::aws {

using core::Result;

// Longest upload id that is used.
inline constexpr std::size_t MAX_UPLOAD_ID_BYTES = 1024;
// Longest upload id an abort is still sent for: the request line of an abort stays within the
// 8 KiB that servers commonly take for one.
inline constexpr std::size_t MAX_ABORTABLE_UPLOAD_ID_BYTES = 6 * 1024;

// The id to use: present, 1 to MAX_UPLOAD_ID_BYTES bytes, every byte visible ASCII (0x21-0x7E).
// A missing or empty id fails with service "The service did not return an upload ID."; any other
// refused id with service "The service returned an upload ID that cannot be used." (detail: why),
// after `abort` was called with it when it has at most MAX_ABORTABLE_UPLOAD_ID_BYTES bytes (a
// longer one is logged at WARN as an upload that cannot be aborted). Both not retryable.
Result<std::string> accept_upload_id(const std::optional<std::string>& id,
                                     const std::function<void(const std::string&)>& abort);

}  // namespace ostrel::aws
