// The readers of the data files (registry, schedules) and of the update feed's JSON on arbitrary
// text: they must never crash, hang or hold more than their bounds allow, and a registry or a
// schedules list they accept must read back equal from the text written of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/strict_json.h"
#include "state/memory_schedule.h"
#include "state/ship_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_strict_json(text);
  if (auto ships = registry_from_text(text)) {
    auto again = registry_from_text(registry_to_pretty(ships.value()));
    if (!again || !(again.value() == ships.value())) std::abort();
  }
  if (auto schedules = schedules_from_file_text(text)) {
    auto again = schedules_from_file_text(schedules_to_pretty(schedules.value()));
    if (!again || !(again.value() == schedules.value())) std::abort();
  }
  return 0;
}
