// IMarshaller's shared part: its id and name.
#include "plan.h"
#include "ravlin/marshal.h"

// The name's text is not copied, so it must outlive the object; the id stays 0 until
// MarshalManager::enter() sets one.
IMarshaller::IMarshaller(const char* name) : id_(0), name_(name) {}

IMarshaller::IMarshaller(const IMarshaller& other) = default;

// Every built-in marshaller's copy assignment runs this first; it may change the form.
IMarshaller& IMarshaller::operator=(const IMarshaller& other) {
    marshaller::note_form_change();
    id_ = other.id_;
    name_ = other.name_;
    return *this;
}

IMarshaller::~IMarshaller() = default;

int IMarshaller::id() {
    return id_;
}

const char* IMarshaller::name() {
    return name_;
}
