/*
 * Answers three desktop questions per platform: which command lists the preferred languages, how
 * to drop the Dock icon, and whether a display may be reachable.
 */
#include "platform/platform.h"

#include <cstdlib>

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace computer::platform {

std::vector<std::string> language_preference_query() {
#ifdef __APPLE__
  return {"defaults", "read", "-g", "AppleLanguages"};
#else
  return {};
#endif
}

void become_menu_bar_application() {
#ifdef __APPLE__
  // [[NSApplication sharedApplication] setActivationPolicy:NSApplicationActivationPolicyAccessory]
  using SharedApplication = id (*)(Class, SEL);
  using SetPolicy = signed char (*)(id, SEL, long);
  Class application_class = objc_getClass("NSApplication");
  if (application_class == nullptr) return;
  // Each Objective-C message is sent by casting objc_msgSend to the method's exact signature, so
  // the arguments are passed as that method expects.
  id application = reinterpret_cast<SharedApplication>(objc_msgSend)(application_class,
                                                                     sel_registerName("sharedApplication"));
  if (application == nullptr) return;
  constexpr long kAccessory = 1;
  reinterpret_cast<SetPolicy>(objc_msgSend)(application, sel_registerName("setActivationPolicy:"), kAccessory);
#endif
}

bool graphical_session_available() {
#ifdef __APPLE__
  return true;
#else
  // An empty value counts as unset, so DISPLAY set to nothing alone reports no session.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#endif
}

}  // namespace computer::platform
