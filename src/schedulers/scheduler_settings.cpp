/*
 * Turns the deployment's JSON values into SchedulerSettings. Missing or wrongly typed values
 * become empty text or empty lists instead of errors.
 */
#include "schedulers/scheduler.h"

namespace vantrel::schedulers {

namespace {

std::string text(const Json& values, const char* key) {
  if (!values.is_object() || !values.contains(key) || !values[key].is_string()) return "";
  return values[key].get<std::string>();
}

std::vector<std::string> texts(const Json& values, const char* key) {
  std::vector<std::string> result;
  if (!values.is_object() || !values.contains(key)) return result;
  const Json& list = values[key];
  // A single text is taken as a list of one; in a real list, items that are not text are left out.
  if (list.is_string()) result.push_back(list.get<std::string>());
  if (list.is_array())
    for (const Json& item : list)
      if (item.is_string()) result.push_back(item.get<std::string>());
  return result;
}

}  // namespace

SchedulerSettings SchedulerSettings::from_deployment(const Json& values) {
  // The values are matched to the members by position, so their order here must follow the order
  // of the declaration.
  return {texts(values, "STANDARD_QUEUE_SYSTEM_MARKERS"), texts(values, "STANDARD_QUEUE_HOST_MARKERS"),
          text(values, "GPU_QUEUE_HOST_MARKER"), text(values, "PBS_VNODE_HOSTS_SYSTEM"),
          text(values, "JOB_CLEANUP_SYSTEM")};
}

}  // namespace vantrel::schedulers
