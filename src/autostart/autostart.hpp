// Whether the agent starts when the user signs in: the rule that brings the
// registration in line with the setting, over the platform's registration
// (platform/autostart/autostart.hpp, which the configuration route and the
// tray use directly). No state and no lock; any thread may call it.
#pragma once

#include "platform/autostart/autostart.hpp"

namespace orvalis::autostart {

// Brings the registration in line with the setting `desejado`, never the
// reverse, after clearing what an earlier process's crash left. A failure
// leaves the registration as it was and is not reported: the next start tries
// again.
void Alinhar(bool desejado, platform::autostart::Api& registro);

}  // namespace orvalis::autostart
