// Desktop notifications over the session bus. Any thread; nothing waits for
// the notification service and its failures are dropped.
#pragma once

#include <string_view>

namespace brumlet {

void send_notification(std::string_view title, std::string_view body);

}  // namespace brumlet
