#include "base/enum_names.h"

namespace norvelta::base {

std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> names) {
  std::string message = "unknown variant `";
  message.append(value);
  message += "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) message += ", ";
    message += '`';
    message.append(names[i]);
    message += '`';
  }
  return message;
}

}  // namespace norvelta::base
