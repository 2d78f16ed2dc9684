#pragma once
// One command to the service with its named arguments, and where its answer goes. Held in
// the form of an XML document: "kelo-request" with "command" and "arguments", one child of
// "arguments" per argument in the order first set. Built on one thread, then handed whole
// to the API worker; never changed by two threads at once.
#include "core/KeloXML.h"
#include "core/RefCounted.h"
#include "protocol/KeloCallback.h"

#include <string>

class CKeloRequest : public CRefCounted {
 public:
  static CKeloRequest* Create();  // count 1; null when memory runs out

  virtual HRESULT GetCommand(std::u16string* command);
  virtual HRESULT SetCommand(std::u16string_view command);
  virtual HRESULT GetArgumentCount(int* count);
  virtual HRESULT GetArgumentByIndex(int index, std::u16string* name, std::u16string* value);
  virtual HRESULT GetArgument(std::u16string_view name, std::u16string* value);
  virtual HRESULT SetArgument(std::u16string_view name, std::u16string_view value);
  virtual HRESULT SetCallback(IKeloCallback* callback, int32_t cookie);
  // The callback with a new reference (or none), and the cookie.
  virtual HRESULT GetCallback(RefPtr<IKeloCallback>* callback, int32_t* cookie);
  virtual HRESULT GetRequestText(std::u16string* text);
  virtual HRESULT SetRequestText(std::u16string_view text);
  virtual HRESULT Clone(CKeloRequest** clone);

 private:
  CKeloRequest() = default;
  HRESULT EnsureDocument();
  HRESULT Arguments(KeloXML::Node* arguments);

  RefPtr<IKeloCallback> callback_;
  int32_t cookie_ = -1;
  KeloXML::Node root_;
};
