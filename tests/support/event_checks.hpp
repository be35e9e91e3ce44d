#pragma once
// Checks over what a capturing subscriber saw: no field of any event may hold a secret.

#include <vyrn/core/tracing.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace vyrn::testing {

inline void expect_no_field_contains(const tracing::CapturingSubscriber& capture,
                                     std::initializer_list<std::string_view> secrets) {
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      for (const std::string_view secret : secrets) {
        EXPECT_THAT(field.text(), ::testing::Not(::testing::HasSubstr(std::string(secret))))
            << "event \"" << event.message << "\" field " << field.name;
      }
    }
  }
}

}  // namespace vyrn::testing
