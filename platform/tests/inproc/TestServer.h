#pragma once
// The interface and class of the test in-process server (libkelo_test_inproc.so).
#include "platform/com/Unknown.h"

// {6A0C1F52-3B7E-4E0B-9D5A-2C4F8E1B7A11}
constexpr IID IID_ITestNumber{0x6A0C1F52, 0x3B7E, 0x4E0B, {0x9D, 0x5A, 0x2C, 0x4F, 0x8E, 0x1B, 0x7A, 0x11}};
// {6A0C1F52-3B7E-4E0B-9D5A-2C4F8E1B7A12}
constexpr CLSID CLSID_TestNumber{
    0x6A0C1F52, 0x3B7E, 0x4E0B, {0x9D, 0x5A, 0x2C, 0x4F, 0x8E, 0x1B, 0x7A, 0x12}};

constexpr int32_t kTestNumber = 4711;

struct ITestNumber : IUnknown {
  virtual HRESULT GetNumber(int32_t* number) = 0;

 protected:
  ~ITestNumber() = default;
};
