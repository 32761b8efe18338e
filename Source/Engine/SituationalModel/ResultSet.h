#pragma once
// SituationalModel::ResultSet (class 0x3F4): a table of rows of GUID-named attributes, built through
// ISmPopulateResultSet and read through ISmQueryResultSet. Rows are kept newest first and numbered in
// that order. One thread builds and reads a result set at a time.

#include <cstdint>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"

namespace SituationalModel {

struct _SM_ATTRIBUTE {
  void* Data;  // owned by the result set
  std::uint32_t DataLength;
  GUID Guid;
};

// The attribute whose data is an 8-byte interface pointer; the result set releases that reference
// when it frees the attribute.
inline constexpr GUID kComponentReferenceAttribute = {0x00000000, 0x0000, 0x0000, {0xFF, 0xFF, 0, 0, 0, 0, 0, 1}};

struct ISmQueryResultSet : IComponent {
  static constexpr std::uint32_t kInterfaceId = 2003;
  virtual std::uint32_t GetRowCount() = 0;
  virtual std::uint32_t GetColumnCount() = 0;
  // STATUS_INVALID_PARAMETER when `row` is not below the row count.
  virtual NTSTATUS SetCurrentRow(std::uint32_t row) = 0;
  // Copies the current row's attribute (the data stays the result set's); STATUS_INVALID_PARAMETER
  // for a column not below the column count or when no row is current.
  virtual NTSTATUS GetAttributeByColumn(std::uint32_t column, _SM_ATTRIBUTE* attribute) = 0;
};

struct ISmPopulateResultSet : IComponent {
  static constexpr std::uint32_t kInterfaceId = 2004;
  // Sets the column count before rows are added; once rows exist another count is refused
  // (STATUS_UNSUCCESSFUL), since their attribute arrays have the old count.
  virtual NTSTATUS SetColumnCount(std::uint32_t columns) = 0;
  // A new zeroed row at the head of the list and its attribute array. STATUS_INVALID_PARAMETER without
  // columns, STATUS_INTEGER_OVERFLOW for 0x8000000 columns or more, STATUS_INSUFFICIENT_RESOURCES.
  virtual NTSTATUS AllocateRow(_SM_ATTRIBUTE** attributes) = 0;
  // Names the attribute; with a source, copies `length` bytes into data the attribute owns (replacing
  // what it held). For the component-reference attribute the 8 bytes are an interface pointer whose
  // reference passes to the result set.
  virtual NTSTATUS PopulateAttribute(_SM_ATTRIBUTE* attribute, const GUID* guid, const void* source,
                                     std::uint32_t length) = 0;
  // Frees every row and attribute, releasing component references first.
  virtual void FreeResultSet() = 0;
};

class ResultSet : public QVComponent<ISmQueryResultSet, ISmPopulateResultSet> {
 public:
  explicit ResultSet(void* context) : QVComponent(context) {}
  ~ResultSet() override;

  std::uint32_t GetRowCount() override { return rowCount_; }
  std::uint32_t GetColumnCount() override { return columnCount_; }
  NTSTATUS SetCurrentRow(std::uint32_t row) override;
  NTSTATUS GetAttributeByColumn(std::uint32_t column, _SM_ATTRIBUTE* attribute) override;

  NTSTATUS SetColumnCount(std::uint32_t columns) override;
  NTSTATUS AllocateRow(_SM_ATTRIBUTE** attributes) override;
  NTSTATUS PopulateAttribute(_SM_ATTRIBUTE* attribute, const GUID* guid, const void* source,
                             std::uint32_t length) override;
  void FreeResultSet() override;

  // The class-table factory (construct only).
  static NTSTATUS CreateInstance(void* context, IComponent** out);

 private:
  // A row: the link, then columnCount_ attributes in the same block.
  struct Row {
    Row* next;
  };
  static _SM_ATTRIBUTE* AttributesOf(Row* row);
  static void FreeAttribute(_SM_ATTRIBUTE* attribute);

  std::uint32_t rowCount_ = 0;
  std::uint32_t columnCount_ = 0;
  Row* rows_ = nullptr;
  Row* current_ = nullptr;
};

}  // namespace SituationalModel
