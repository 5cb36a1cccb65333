// IDSStringListAccessor: cursor-based read access to a list of 16-bit strings, the form in which
// field and instrument lists cross the service boundary in both directions.
#pragma once

#include <string>
#include <vector>

class IDSStringListAccessor {
  public:
    // Texts are NUL-terminated; nullptr stands for "none".
    virtual const char16_t* getElement() = 0;
    virtual const char16_t* getHead() = 0;
    virtual const char16_t* getNext() = 0;
    virtual bool isEmpty() = 0;
    virtual ~IDSStringListAccessor() = default;
    virtual void copy(const std::vector<std::u16string>& list) = 0;

  protected:
    IDSStringListAccessor() = default;
    IDSStringListAccessor(const IDSStringListAccessor&) = default;
    IDSStringListAccessor& operator=(const IDSStringListAccessor&) = default;
};
