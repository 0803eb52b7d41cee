// Reading the fields of an application/x-www-form-urlencoded text: a query string or the body
// of a posted form. No sockets here.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// The value of `name` (the first pair with that name), decoded; empty when absent.
std::string formValue(std::string_view encoded, std::string_view name);

}  // namespace gateway
