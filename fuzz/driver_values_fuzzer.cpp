// Feeds values a driver plugin could hand the module (results, event arguments, error buffers)
// to the ABI value readers, and checks that whatever they accept is what the bytes said.
//
// Input: a series of values, each a 2-byte type, a 2-byte declared event type, a 4-byte number,
// then for a string a 2-byte signed length and that many UTF-16 units (as many as are left);
// whatever remains at the end is an error buffer without a terminator, and its bytes are also
// written back as a UTF-8 description into a buffer of a capacity the first byte gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "protocol/driver_values.h"

namespace {

using quillet_protocol::DispatchValue;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

// Reads input bytes in order; past the end everything reads as 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return offset_ >= size_; }
  std::size_t Left() const { return size_ - offset_; }
  const std::uint8_t* Here() const { return data_ + offset_; }
  template <class T>
  T Read() {
    T value{};
    const std::size_t n = std::min(sizeof value, Left());
    std::memcpy(&value, data_ + offset_, n);
    offset_ += n;
    return value;
  }
  void Skip(std::size_t n) { offset_ += std::min(n, Left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Checks one value through every reader.
void CheckValue(const qdrv_value& value, std::uint16_t declared, std::size_t unitsGiven) {
  DispatchValue out;
  if (quillet_protocol::FromAbiValue(value, out)) {
    if (const auto* text = std::get_if<std::u16string>(&out)) {
      Check(value.type == QDRV_VT_BSTR && value.u.str.length >= 0);
      Check(text->size() == static_cast<std::size_t>(value.u.str.length));
      Check(text->size() <= unitsGiven);
    }
    // What the module sends back out is the same value again.
    qdrv_value back{};
    if (!std::holds_alternative<quillet_protocol::ByteBufferRef>(out)) {
      Check(quillet_protocol::ToAbiValue(out, back));
      DispatchValue again;
      Check(quillet_protocol::FromAbiValue(back, again) && again == out);
    }
  }
  DispatchValue converted;
  if (quillet_protocol::ConvertEventArgument(value, declared, converted)) {
    if (declared == QDRV_VT_I2)
      Check(std::holds_alternative<std::int16_t>(converted));
    if (declared == QDRV_VT_I4)
      Check(std::holds_alternative<std::int32_t>(converted));
    if (declared == QDRV_VT_BOOL)
      Check(std::holds_alternative<quillet_protocol::VariantBool>(converted));
  }
  std::u16string text;
  bool hasZero = false;
  if (quillet_protocol::TextArgument(value, text, hasZero))
    Check(hasZero == (text.find(u'\0') != std::u16string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t capacity = size > 0 ? data[0] : 0;
  for (int count = 0; count < 16 && in.Left() >= 8; ++count) {
    qdrv_value value{};
    value.type = in.Read<std::uint16_t>();
    const auto declared = in.Read<std::uint16_t>();
    const auto number = in.Read<std::int32_t>();
    std::vector<std::uint16_t> units;
    std::size_t unitsGiven = 0;
    if (value.type == QDRV_VT_BSTR) {
      const auto length = in.Read<std::int16_t>();
      // A driver's pointer covers its length: the units are those the input still holds, in
      // memory of their own so that the sanitizer sees any read beyond them.
      unitsGiven = length > 0 ? std::min<std::size_t>(length, in.Left() / 2) : 0;
      units.resize(unitsGiven);
      if (unitsGiven > 0)
        std::memcpy(units.data(), in.Here(), unitsGiven * 2);
      in.Skip(unitsGiven * 2);
      value.u.str.units = (number & 1) != 0 || units.empty() ? nullptr : units.data();
      if (value.u.str.units == nullptr && length > 0)
        value.u.str.length = length;  // a null pointer with a length must be refused
      else
        value.u.str.length = length > 0 ? static_cast<std::int32_t>(unitsGiven) : length;
    } else if (value.type == QDRV_VT_BYREF_UI1) {
      value.u.bytes.data = nullptr;  // never read by the readers, only passed on
      value.u.bytes.size = number;
    } else {
      value.u.i4 = number;
    }
    CheckValue(value, declared, unitsGiven);
  }

  // An error buffer as a driver may leave it: no terminator anywhere.
  std::vector<std::uint16_t> error(in.Left() / 2);
  if (!error.empty())
    std::memcpy(error.data(), in.Here(), error.size() * 2);
  Check(quillet_protocol::ErrorDescriptionText(error.data(), error.size()).size() <= error.size());

  // The plugin's side: a description cut into the caller's buffer.
  std::vector<std::uint16_t> written(capacity + 1, 0xFFFF);
  const std::string description(reinterpret_cast<const char*>(data), size);
  quillet_protocol::WriteErrorDescription(description, written.data(),
                                          static_cast<std::int32_t>(capacity));
  Check(written[capacity] == 0xFFFF);  // nothing beyond the capacity
  if (capacity > 0) {
    const std::u16string back = quillet_protocol::ErrorDescriptionText(written.data(), capacity);
    Check(back.size() < capacity);
    Check(back.empty() || back.back() < 0xD800 || back.back() > 0xDBFF);
  }
  return 0;
}
