#include "json/secret_value.hpp"

#include "common/secret_text.hpp"

namespace vk::json {
namespace {

template <class T>
void wipe_scalar(Value& value) noexcept {
  T& scalar = value.get_ref<T&>();
  vk::detail::wipe_bytes(&scalar, sizeof scalar);
}

void wipe_text(std::string& text) noexcept { vk::detail::wipe_bytes(text.data(), text.capacity()); }

}  // namespace

void wipe_value(Value& value) noexcept {
  switch (value.type()) {
    case Value::value_t::string:
      wipe_text(value.get_ref<Value::string_t&>());
      break;
    case Value::value_t::boolean:
      wipe_scalar<Value::boolean_t>(value);
      break;
    case Value::value_t::number_integer:
      wipe_scalar<Value::number_integer_t>(value);
      break;
    case Value::value_t::number_unsigned:
      wipe_scalar<Value::number_unsigned_t>(value);
      break;
    case Value::value_t::number_float:
      wipe_scalar<Value::number_float_t>(value);
      break;
    case Value::value_t::array: {
      auto& elements = value.get_ref<Value::array_t&>();
      for (Value& element : elements) wipe_value(element);
      // Every element is null now. Emptied here, the array is not handed to
      // the tree's own release, which first moves all elements into a new
      // vector as long as the array (a copy of its size for nothing).
      elements.clear();
      break;
    }
    case Value::value_t::object: {
      // A key is const inside the map; taken out as a node it may be wiped.
      auto& object = value.get_ref<Value::object_t&>();
      while (!object.empty()) {
        auto node = object.extract(object.begin());
        wipe_text(node.key());
        wipe_value(node.mapped());
      }
      break;
    }
    case Value::value_t::binary: {
      auto& bytes = value.get_ref<Value::binary_t&>();
      vk::detail::wipe_bytes(bytes.data(), bytes.capacity());
      break;
    }
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
  }
  value = nullptr;
}

}  // namespace vk::json
