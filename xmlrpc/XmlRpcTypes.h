// The XML-RPC value model: typed items, arrays, structs, the call/result
// container and the three documents (method call, response, fault).
//
// Ownership. Containers own their items outright: an item inside an array,
// struct or function is destroyed with its element or member, when the
// container is cleared and when it is destroyed. Arrays, structs, functions
// and results are reference counted (platform/RefCounted.h) and shared through
// counted references (IRpcArrayRef, IRpcStructRef, ...); an item holding an
// array or struct keeps a counted reference to that very object, never a copy,
// so changing an array obtained from an item changes the item's value.
// Threads: nothing here takes a lock; a tree is built, read and written by one
// thread at a time.
//
// Texts are 8-bit strings in the host's code page (Windows-1252), passed
// through unchanged. The documents and fragments written from them are
// UTF-8: string content, member names, the method name and fault strings are
// converted (bytes below 80 stay as they are, so ASCII documents are written
// byte for byte as stored, a zero byte as &#0;); base64 text is written as
// stored; doubles with the fewest digits that read back exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Classes.h"
#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "platform/Export.h"
#include "platform/RefCounted.h"

namespace vlx {

// The kind of value an item holds. The ordinals are part of the interface
// (GetDataType returns them, LoadRawData takes them).
enum TDataType : uint8_t {
    dtFloat = 0,     // double
    dtInteger = 1,   // signed 32-bit integer
    dtString = 2,    // text, kept in the escaped form
    dtBoolean = 3,   // boolean
    dtDateTime = 4,  // TDateTime
    dtBase64 = 5,    // base64 text
    dtStruct = 6,    // IRpcStruct
    dtArray = 7,     // IRpcArray
    dtError = 8,     // fault; only a TRpcResult takes it
    dtNone = 9,      // no value: the state after Clear
    dtName = 10,     // never taken by an item
    dtValue = 11,    // never taken by an item
};

// The exception of the value layer: type errors of the getters and failed key
// lookups. Carries only its message.
class VLX_API EXmlRpcError : public Exception {
public:
    using Exception::Exception;
};

class IRpcCustomArray;
class IRpcArray;
class IRpcStruct;
class IRpcFunction;
class IRpcCustomItem;
class IRpcResult;
class TRpcArrayItem;
class TRpcStructItem;
struct TRpcXmlWriter;

using IRpcArrayRef = TRef<IRpcArray>;
using IRpcStructRef = TRef<IRpcStruct>;
using IRpcFunctionRef = TRef<IRpcFunction>;
using IRpcCustomItemRef = TRef<IRpcCustomItem>;
using IRpcResultRef = TRef<IRpcResult>;

// One XML-RPC value. A new item is dtFloat holding 0.
//
// Setters first perform Clear, then set the tag and fill their field; none
// checks its argument. Getters raise EXmlRpcError with the message given when
// the tag differs, and change nothing; there is no conversion between kinds.
// Only SetAsStruct and the four stream and file operations are virtual.
// Base64 text made only when it is written: Write appends exactly Size
// characters to its argument. A large value (an image) is so encoded straight
// into the document that carries it, never held as text of its own.
struct TBase64Source {
    size_t Size = 0;
    std::function<void(std::string&)> Write;
};

class VLX_API TRpcCustomItem : public TInterfacedObject {
public:
    TRpcCustomItem() = default;
    ~TRpcCustomItem() override;
    TRpcCustomItem(const TRpcCustomItem&) = delete;
    TRpcCustomItem& operator=(const TRpcCustomItem&) = delete;

    // The stored escaped form; "Item is not a string type".
    std::string GetAsRawString() const;
    // Stores the text unchanged (the caller holds it in the escaped form).
    void SetAsRawString(std::string_view value);
    // The stored text after DecodeEntities; "Item is not a string type".
    std::string GetAsString() const;
    // Stores EncodeEntities(value).
    void SetAsString(std::string_view value);
    // "Item is not a integer type".
    int32_t GetAsInteger() const;
    void SetAsInteger(int32_t value);
    // "Item is not a double type". Any double is stored; NaN is written as
    // NAN and the infinities as INF and -INF, which the readers of this
    // toolkit read back (other XML-RPC peers may reject them).
    double GetAsFloat() const;
    void SetAsFloat(double value);
    // "Item is not a boolean type".
    bool GetAsBoolean() const;
    void SetAsBoolean(bool value);
    // "Item is not a date type".
    TDateTime GetAsDateTime() const;
    void SetAsDateTime(TDateTime value);
    // The decoded bytes of the stored base64 text (characters outside the
    // alphabet are skipped); "Item is not a base64 type".
    std::string GetAsBase64Str() const;
    // Stores the base64 of the bytes in 76-character lines separated by CR LF,
    // no line break after the last; empty input stores empty text.
    void SetAsBase64Str(std::string_view bytes);
    // A counted reference to the stored array; "Item is not a array type".
    IRpcArrayRef GetAsArray() const;
    // Keeps a counted reference to the given array. An empty reference stores
    // a new empty array, so the item reads and writes as an empty array.
    void SetAsArray(const IRpcArrayRef& value);
    // A counted reference to the stored struct; "Item is not a struct type".
    IRpcStructRef GetAsStruct() const;
    // Keeps a counted reference to the given struct. An empty reference stores
    // a new empty struct, so the item reads and writes as an empty struct.
    virtual void SetAsStruct(const IRpcStructRef& value);
    // The stored base64 text unchanged; "Item is not a base64 type".
    std::string GetAsBase64Raw() const;
    // Stores the base64 text unchanged. The rvalue form takes the text over
    // without copying it (large images are handed in this way).
    void SetAsBase64Raw(std::string_view value);
    void SetAsBase64Raw(std::string&& value);
    void SetAsBase64Raw(const char* value) { SetAsBase64Raw(std::string_view(value)); }
    // Stores base64 text that source writes when it is read or written out
    // (the getters above then see the text it writes).
    void SetAsBase64Source(TBase64Source source);

    TDataType GetDataType() const noexcept { return FDataType; }
    // Tag dtNone; empties the string and base64 text and drops the array and
    // struct references. The number, boolean and date fields stay as they are
    // but no getter reaches them until a setter of their kind runs.
    void Clear() noexcept;

    bool IsArray() const noexcept { return FDataType == dtArray; }
    bool IsBase64() const noexcept { return FDataType == dtBase64; }
    bool IsBoolean() const noexcept { return FDataType == dtBoolean; }
    bool IsDate() const noexcept { return FDataType == dtDateTime; }
    bool IsFloat() const noexcept { return FDataType == dtFloat; }
    bool IsError() const noexcept { return FDataType == dtError; }
    bool IsInteger() const noexcept { return FDataType == dtInteger; }
    bool IsString() const noexcept { return FDataType == dtString; }
    bool IsStruct() const noexcept { return FDataType == dtStruct; }

    // Reads the whole stream from its start, whatever its position, and
    // performs SetAsBase64Str with it. Passes on the stream's errors.
    virtual void Base64StrLoadFromStream(TStream& stream);
    // Writes the decoded bytes at the stream's current position (no rewind, no
    // cut); "Item is not a base64 type".
    virtual void Base64StrSaveToStream(TStream& stream);
    // Opens the file for reading (writers kept out while open) and loads it as
    // Base64StrLoadFromStream does. Raises EFileError when the file cannot be
    // opened; the item is then unchanged.
    virtual void Base64StrLoadFromFile(const std::string& fileName);
    // Creates or empties the file, then writes the decoded bytes. Raises
    // EFileError when the file cannot be created; an item that is not base64
    // raises "Item is not a base64 type" and leaves the empty file behind.
    virtual void Base64StrSaveToFile(const std::string& fileName);

protected:
    [[noreturn]] static void RaiseTypeError(const char* message);

    TDataType FDataType = dtFloat;
    std::string FString;
    int32_t FInteger = 0;
    double FFloat = 0;
    bool FBoolean = false;
    TDateTime FDateTime = 0;
    std::string FBase64;
    std::unique_ptr<TBase64Source> FBase64Source;  // set: the text, in place of FBase64
    IRpcStructRef FStruct;
    IRpcArrayRef FArray;

    friend struct TRpcXmlWriter;
};

// An element of an array or of a parameter list. Implements no interface; it
// is reached through its container.
class VLX_API TRpcArrayItem : public TRpcCustomItem {};

// The item of a struct member; the member's key lives in the struct's key
// list, not in the item.
class VLX_API TRpcStructItem : public TRpcCustomItem {};

// An item class no operation of the toolkit makes (parameter lists hold
// TRpcArrayItem); kept for programs that name it.
class VLX_API TRpcFunctionItem : public TRpcCustomItem {};

// The interface of an item; only TRpcResult implements it. Operations as in
// TRpcCustomItem.
class VLX_API IRpcCustomItem : public virtual IInterface {
public:
    virtual std::string GetAsRawString() const = 0;
    virtual void SetAsRawString(std::string_view value) = 0;
    virtual std::string GetAsString() const = 0;
    virtual void SetAsString(std::string_view value) = 0;
    virtual int32_t GetAsInteger() const = 0;
    virtual void SetAsInteger(int32_t value) = 0;
    virtual double GetAsFloat() const = 0;
    virtual void SetAsFloat(double value) = 0;
    virtual bool GetAsBoolean() const = 0;
    virtual void SetAsBoolean(bool value) = 0;
    virtual TDateTime GetAsDateTime() const = 0;
    virtual void SetAsDateTime(TDateTime value) = 0;
    virtual std::string GetAsBase64Str() const = 0;
    virtual void SetAsBase64Str(std::string_view bytes) = 0;
    virtual IRpcArrayRef GetAsArray() const = 0;
    virtual void SetAsArray(const IRpcArrayRef& value) = 0;
    virtual IRpcStructRef GetAsStruct() const = 0;
    virtual void SetAsStruct(const IRpcStructRef& value) = 0;
    virtual std::string GetAsBase64Raw() const = 0;
    virtual void SetAsBase64Raw(std::string_view value) = 0;
    virtual TDataType GetDataType() const = 0;
    virtual void Clear() = 0;
    virtual bool IsArray() const = 0;
    virtual bool IsBase64() const = 0;
    virtual bool IsBoolean() const = 0;
    virtual bool IsDate() const = 0;
    virtual bool IsFloat() const = 0;
    virtual bool IsError() const = 0;
    virtual bool IsInteger() const = 0;
    virtual bool IsString() const = 0;
    virtual bool IsStruct() const = 0;
    virtual void Base64StrLoadFromStream(TStream& stream) = 0;
    virtual void Base64StrSaveToStream(TStream& stream) = 0;
    virtual void Base64StrLoadFromFile(const std::string& fileName) = 0;
    virtual void Base64StrSaveToFile(const std::string& fileName) = 0;
};

// The interface of a result item: an item that may also hold a fault.
class VLX_API IRpcResult : public virtual IRpcCustomItem {
public:
    // The fault code and text; "Item is not an error type" unless dtError.
    virtual int32_t GetErrorCode() const = 0;
    virtual std::string GetErrorMsg() const = 0;
    // Clear, then tag dtError with code and message stored unchanged.
    virtual void SetError(int32_t code, std::string_view message) = 0;
    // True when the tag is dtError (the same slot as IRpcCustomItem::IsError).
    bool IsError() const override = 0;
};

// The one value or fault of a call: made by both parsers. Either owned
// outright by a list (the request parser's parameters) or shared through
// IRpcResultRef and destroyed with the last reference (the client's result).
class VLX_API TRpcResult : public TRpcCustomItem, public IRpcResult {
public:
    TRpcResult() = default;
    ~TRpcResult() override;

    int32_t GetErrorCode() const override;
    std::string GetErrorMsg() const override;
    void SetError(int32_t code, std::string_view message) override;
    bool IsError() const noexcept override;

    // A struct with a member whose key is "faultCode" (any letter case) makes
    // the item a fault: code from "faultCode" (GetAsInteger), text from
    // "faultString" (GetAsString), read in the order faultString, faultCode.
    // A missing faultString raises "Key [faultString] not found"; a faultCode
    // that is no integer raises "Item is not a integer type"; a faultString
    // that is no string raises "Item is not a string type"; the item then
    // keeps its earlier value. Any other struct is stored as the base does.
    void SetAsStruct(const IRpcStructRef& value) override;

    // The item operations of TRpcCustomItem, as interface slots.
    std::string GetAsRawString() const override;
    void SetAsRawString(std::string_view v) override;
    std::string GetAsString() const override;
    void SetAsString(std::string_view v) override;
    int32_t GetAsInteger() const override;
    void SetAsInteger(int32_t v) override;
    double GetAsFloat() const override;
    void SetAsFloat(double v) override;
    bool GetAsBoolean() const override;
    void SetAsBoolean(bool v) override;
    TDateTime GetAsDateTime() const override;
    void SetAsDateTime(TDateTime v) override;
    std::string GetAsBase64Str() const override;
    void SetAsBase64Str(std::string_view v) override;
    IRpcArrayRef GetAsArray() const override;
    void SetAsArray(const IRpcArrayRef& v) override;
    IRpcStructRef GetAsStruct() const override;
    std::string GetAsBase64Raw() const override;
    void SetAsBase64Raw(std::string_view v) override;
    TDataType GetDataType() const noexcept override;
    void Clear() noexcept override;
    bool IsArray() const noexcept override;
    bool IsBase64() const noexcept override;
    bool IsBoolean() const noexcept override;
    bool IsDate() const noexcept override;
    bool IsFloat() const noexcept override;
    bool IsInteger() const noexcept override;
    bool IsString() const noexcept override;
    bool IsStruct() const noexcept override;
    void Base64StrLoadFromStream(TStream& s) override;
    void Base64StrSaveToStream(TStream& s) override;
    void Base64StrLoadFromFile(const std::string& f) override;
    void Base64StrSaveToFile(const std::string& f) override;

private:
    int32_t FErrorCode = 0;
    std::string FErrorMsg;
};

// The ordered item list shared by arrays and parameter lists. Every add
// operation appends a new TRpcArrayItem (the double 0 until its value is set)
// and then sets it. Index errors raise EListError and change nothing.
class VLX_API IRpcCustomArray : public virtual IInterface {
public:
    // The element at the index; the array keeps it.
    virtual TRpcArrayItem* GetItems(int32_t index) const = 0;
    // Puts item (non-null) at the index and takes ownership of it; the element
    // that stood there is destroyed unless it is the same object.
    virtual void SetItems(int32_t index, TRpcArrayItem* item) = 0;
    // Appends a string, stored in the escaped form (SetAsString).
    virtual void AddItem(std::string_view value) = 0;
    virtual void AddItem(int32_t value) = 0;
    virtual void AddItem(bool value) = 0;
    virtual void AddItem(double value) = 0;
    // Appends a counted reference to the struct or array (no copy).
    virtual void AddItem(const IRpcStructRef& value) = 0;
    virtual void AddItem(const IRpcArrayRef& value) = 0;
    // Appends base64 text stored unchanged; the rvalue form takes the text
    // over without copying it.
    virtual void AddItemBase64Raw(std::string_view base64) = 0;
    virtual void AddItemBase64Raw(std::string&& base64) = 0;
    void AddItemBase64Raw(const char* base64) { AddItemBase64Raw(std::string_view(base64)); }
    // Appends the base64 of the bytes as one unbroken run (no line breaks).
    virtual void AddItemBase64Str(std::string_view bytes) = 0;
    // Append an element, then load it (Base64StrLoadFromFile/FromStream: lines
    // of 76 characters). When loading raises, the new element stays in place
    // holding the double 0.
    virtual void AddItemBase64StrFromFile(const std::string& fileName) = 0;
    virtual void AddItemBase64StrFromStream(TStream& stream) = 0;
    virtual void AddItemDateTime(TDateTime value) = 0;
    // Destroys every element (a function also resets its name and code).
    virtual void Clear() = 0;
    virtual int32_t Count() const = 0;
    // Destroys the element at the index; later elements move down by one.
    virtual void Delete(int32_t index) = 0;

    // A text literal is a string, not a boolean.
    void AddItem(const char* value) { AddItem(std::string_view(value)); }
    // A raw new array or struct is taken over by the element, not read as a
    // boolean.
    void AddItem(IRpcStruct* value) { AddItem(IRpcStructRef(value)); }
    void AddItem(IRpcArray* value) { AddItem(IRpcArrayRef(value)); }
};

// An XML-RPC array.
class VLX_API IRpcArray : public virtual IRpcCustomArray {
public:
    // The array's fragment, every line followed by CR LF: "<value>",
    // "  <array>", "    <data>", one line per element (nested arrays and
    // structs as their whole fragment followed by an empty line; dtNone and
    // other tags without a value write no line), "  </data>", "</array>",
    // "</value>". A base64 element's text is followed directly by
    // </base64> (decoders that follow RFC 4648 refuse blanks inside it).
    virtual std::string GetAsXML() const = 0;
    // Converts text by type and appends the result; the conversion runs
    // first, so a text that does not convert raises EConvertError and appends
    // nothing. dtFloat: decimal text; dtInteger: integer text; dtString: plain
    // text (escaped on storing); dtBoolean: boolean text; dtDateTime:
    // IsoToDateTime; dtBase64: base64 text stored unchanged; any other type
    // appends nothing and raises nothing.
    virtual void LoadRawData(TDataType dataType, std::string_view text) = 0;
};

// An XML-RPC struct: members in the order of adding, each a key and an item.
// Keys are not unique; lookups ignore ASCII letter case and take the first
// match. Lookups that find nothing raise EXmlRpcError "Key [<key>] not found"
// with the key as given; index errors raise EListError; nothing changes then.
class VLX_API IRpcStruct : public virtual IInterface {
public:
    // Appends a member under key (whether or not the key exists) holding a
    // new item (the double 0) and returns the item; the struct owns it.
    virtual TRpcStructItem* InternalAddItem(std::string_view key) = 0;
    // The struct's own key list (key strings paired with their items).
    virtual TStringList& GetKeyList() = 0;
    virtual TRpcStructItem* GetItems(int32_t index) const = 0;
    // Puts item (non-null) into the member at the index; the key stays. The
    // struct owns the new item; the earlier one is NOT destroyed: it passes
    // back to the caller and is returned (unless it is the given item).
    virtual TRpcStructItem* SetItems(int32_t index, TRpcStructItem* item) = 0;
    // The item of the first member whose key matches.
    virtual TRpcStructItem* GetKeys(std::string_view key) const = 0;
    // As SetItems, for the first member whose key matches.
    virtual TRpcStructItem* SetKeys(std::string_view key, TRpcStructItem* item) = 0;
    virtual void AddItem(std::string_view key, int32_t value) = 0;
    // A string, stored in the escaped form (SetAsString).
    virtual void AddItem(std::string_view key, std::string_view value) = 0;
    virtual void AddItem(std::string_view key, double value) = 0;
    virtual void AddItem(std::string_view key, bool value) = 0;
    virtual void AddItem(std::string_view key, const IRpcArrayRef& value) = 0;
    virtual void AddItem(std::string_view key, const IRpcStructRef& value) = 0;
    virtual void AddItemDateTime(std::string_view key, TDateTime value) = 0;
    // The base64 of the bytes in 76-character lines (SetAsBase64Str).
    virtual void AddItemBase64Str(std::string_view key, std::string_view bytes) = 0;
    virtual void AddItemBase64Raw(std::string_view key, std::string_view base64) = 0;
    // Append a member, then load its item; when loading raises, the member
    // stays in place holding the double 0.
    virtual void AddItemBase64StrFromFile(std::string_view key, const std::string& fileName) = 0;
    virtual void AddItemBase64StrFromStream(std::string_view key, TStream& stream) = 0;
    // Whether any key matches; never raises.
    virtual bool KeyExists(std::string_view key) const = 0;
    // Destroys the member's item, then removes the member.
    virtual void Delete(int32_t index) = 0;
    // Deletes the first member whose key matches.
    virtual void Delete(std::string_view key) = 0;
    // Destroys every member item, then empties the key list.
    virtual void Clear() = 0;
    virtual int32_t Count() const = 0;
    // The index of the first member whose key matches.
    virtual int32_t IndexOf(std::string_view key) const = 0;
    // The struct's fragment, every line followed by CR LF: "<value>",
    // "  <struct>", per member "    <member>", then (for dtFloat..dtArray)
    // "      <name>" + escaped key + "</name>" and the value line as in an
    // array, then "    </member>";
    // "  </struct>", "</value>".
    virtual std::string GetAsXML() const = 0;
    // As IRpcArray::LoadRawData, appending under key.
    virtual void LoadRawData(TDataType dataType, std::string_view key, std::string_view text) = 0;

    void AddItem(std::string_view key, const char* value) { AddItem(key, std::string_view(value)); }
    void AddItem(std::string_view key, IRpcArray* value) { AddItem(key, IRpcArrayRef(value)); }
    void AddItem(std::string_view key, IRpcStruct* value) { AddItem(key, IRpcStructRef(value)); }
};

// The call or result container of one exchange: method name, parameters or
// return values (TRpcArrayItem elements), and a fault code with its message.
class VLX_API IRpcFunction : public virtual IRpcCustomArray {
public:
    // The method-call document (the fault code is not looked at).
    virtual std::string GetRequestXML() const = 0;
    // The fault document when the code is greater than 0, else the response.
    virtual std::string GetResponseXML() const = 0;
    // The fault document whatever the code.
    virtual std::string GetErrorXML() const = 0;
    virtual std::string GetObjectMethod() const = 0;
    // Stores the method name unchanged (escaped when written).
    virtual void SetObjectMethod(std::string_view name) = 0;
    // Code 0, empty method name, every element destroyed; the message stays.
    void Clear() override = 0;
    // Clear, then store code and message unchanged.
    virtual void SetError(int32_t code, std::string_view message) = 0;
};

// The item list of arrays and functions. Implements the IRpcCustomArray part
// of IRpcArray and IRpcFunction.
class VLX_API TRpcCustomArray : public TInterfacedObject, public virtual IRpcCustomArray {
public:
    TRpcCustomArray() = default;
    ~TRpcCustomArray() override;
    TRpcCustomArray(const TRpcCustomArray&) = delete;
    TRpcCustomArray& operator=(const TRpcCustomArray&) = delete;

    TRpcArrayItem* GetItems(int32_t index) const override;
    void SetItems(int32_t index, TRpcArrayItem* item) override;
    using IRpcCustomArray::AddItem;
    void AddItem(std::string_view value) override;
    void AddItem(int32_t value) override;
    void AddItem(bool value) override;
    void AddItem(double value) override;
    void AddItem(const IRpcStructRef& value) override;
    void AddItem(const IRpcArrayRef& value) override;
    void AddItemBase64Raw(std::string_view base64) override;
    void AddItemBase64Raw(std::string&& base64) override;
    void AddItemBase64Raw(const char* base64) { AddItemBase64Raw(std::string_view(base64)); }
    // Appends base64 text written by source (see SetAsBase64Source).
    void AddItemBase64Source(TBase64Source source);
    void AddItemBase64Str(std::string_view bytes) override;
    void AddItemBase64StrFromFile(const std::string& fileName) override;
    void AddItemBase64StrFromStream(TStream& stream) override;
    void AddItemDateTime(TDateTime value) override;
    void Clear() override;
    int32_t Count() const noexcept override;
    void Delete(int32_t index) override;

protected:
    // Makes a new element (the double 0), appends it and returns it.
    TRpcArrayItem* InternalAddItem();

    TObjectList<TRpcArrayItem> FItems;

    friend struct TRpcXmlWriter;
};

// An XML-RPC array; see IRpcArray.
class VLX_API TRpcArray : public TRpcCustomArray, public IRpcArray {
public:
    TRpcArray() = default;
    ~TRpcArray() override;

    std::string GetAsXML() const override;
    void LoadRawData(TDataType dataType, std::string_view text) override;
};

// An XML-RPC struct; see IRpcStruct.
class VLX_API TRpcStruct : public TInterfacedObject, public IRpcStruct {
public:
    TRpcStruct() = default;
    ~TRpcStruct() override;
    TRpcStruct(const TRpcStruct&) = delete;
    TRpcStruct& operator=(const TRpcStruct&) = delete;

    TRpcStructItem* InternalAddItem(std::string_view key) override;
    TStringList& GetKeyList() noexcept override;
    TRpcStructItem* GetItems(int32_t index) const override;
    TRpcStructItem* SetItems(int32_t index, TRpcStructItem* item) override;
    TRpcStructItem* GetKeys(std::string_view key) const override;
    TRpcStructItem* SetKeys(std::string_view key, TRpcStructItem* item) override;
    using IRpcStruct::AddItem;
    void AddItem(std::string_view key, int32_t value) override;
    void AddItem(std::string_view key, std::string_view value) override;
    void AddItem(std::string_view key, double value) override;
    void AddItem(std::string_view key, bool value) override;
    void AddItem(std::string_view key, const IRpcArrayRef& value) override;
    void AddItem(std::string_view key, const IRpcStructRef& value) override;
    void AddItemDateTime(std::string_view key, TDateTime value) override;
    void AddItemBase64Str(std::string_view key, std::string_view bytes) override;
    void AddItemBase64Raw(std::string_view key, std::string_view base64) override;
    void AddItemBase64StrFromFile(std::string_view key, const std::string& fileName) override;
    void AddItemBase64StrFromStream(std::string_view key, TStream& stream) override;
    bool KeyExists(std::string_view key) const noexcept override;
    void Delete(int32_t index) override;
    void Delete(std::string_view key) override;
    void Clear() override;
    int32_t Count() const noexcept override;
    int32_t IndexOf(std::string_view key) const override;
    std::string GetAsXML() const override;
    void LoadRawData(TDataType dataType, std::string_view key, std::string_view text) override;

private:
    TStringList FKeyList;

    friend struct TRpcXmlWriter;
};

// The container of one exchange; see IRpcFunction. A holder that never takes
// a counted reference (the server with its result list) may own it directly
// and destroy it; it must then never be given to a TRef.
//
// Documents: each is a list of pieces, each piece ending in CR LF, joined with
// one more CR LF after every piece, so an empty line follows each piece. The
// parameter block is "   <params>", per element "   <param>", the value
// piece ("<value><int>1</int></value>", a nested fragment, or nothing for
// dtNone), "   </param>", then "   </params>".
class VLX_API TRpcFunction : public TRpcCustomArray, public IRpcFunction {
public:
    TRpcFunction() = default;
    ~TRpcFunction() override;

    std::string GetRequestXML() const override;
    std::string GetResponseXML() const override;
    std::string GetErrorXML() const override;
    std::string GetObjectMethod() const override;
    void SetObjectMethod(std::string_view name) override;
    void Clear() override;
    void SetError(int32_t code, std::string_view message) override;

    // Appends the parameter block to out.
    void GetBodyXML(std::string& out) const;
    // The text of GetResponseXML written into out, which is emptied first;
    // out's storage is used where it suffices (a server reuses one buffer).
    void GetResponseXML(std::string& out) const;
    // The stored fault code (0 in a new function) and message.
    int32_t ErrorCode() const noexcept { return FErrorCode; }
    const std::string& ErrorMsg() const noexcept { return FErrorMsg; }

private:
    std::string FObjectMethod;
    int32_t FErrorCode = 0;
    std::string FErrorMsg;

    friend struct TRpcXmlWriter;
};

}  // namespace vlx
