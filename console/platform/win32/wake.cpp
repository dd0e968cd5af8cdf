#include "platform/wake.h"

#include <windows.h>

#include "unique_handle.h"
#include "wake_event.h"

namespace platform {

namespace {

// A manual-reset event: once set, every wait that includes it returns until it is reset.
class EventWake final : public Wake {
 public:
  explicit EventWake(HANDLE event) : m_event(event) {}

  void Raise() override {
    // Setting an event that this object owns fails only with a broken system; the waits then
    // keep their slices, as without a wake.
    ::SetEvent(m_event.get());
  }

  void Clear() override { ::ResetEvent(m_event.get()); }

  HANDLE Get() const { return m_event.get(); }

 private:
  UniqueHandle m_event;
};

}  // namespace

std::unique_ptr<Wake> CreateWake() {
  HANDLE event = ::CreateEventW(/* lpEventAttributes */ nullptr, /* bManualReset */ TRUE,
                                /* bInitialState */ FALSE, /* lpName */ nullptr);
  if (event == nullptr) return nullptr;
  return std::make_unique<EventWake>(event);
}

HANDLE WakeEvent(const Wake* wake) {
  return wake ? static_cast<const EventWake*>(wake)->Get() : nullptr;
}

}  // namespace platform
