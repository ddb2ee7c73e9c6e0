// The variable module: start-up, the store formats, the lookup across the
// HOB store and the flash store, and the three variable services.
//
// All mutable state lives in the HOB store, the index cache HOB and the
// services-pointer holder; the image itself is read only.
#include <Variable.h>

// The file and lines of this file's assertion reports, as debug tools know
// them: KivVariableReports.h lists every report.
static constexpr const CHAR8 *VARIABLE_FILE = KIV_REPORT_FILE_VARIABLE;

extern "C" {
const EFI_GUID gVarServicePpiGuid = KIV_VAR_SERVICE_PPI_GUID;
const EFI_GUID gPeiReadOnlyVariablePpiGuid = KIV_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID gHobVariableStoreGuid = KIV_HOB_VARIABLE_STORE_GUID;
const EFI_GUID gVarIndexCacheGuid = KIV_VAR_INDEX_CACHE_GUID;
const EFI_GUID gFlashAreaPpiGuid = KIV_FLASH_AREA_PPI_GUID;
const EFI_GUID gResetRequestVarGuid = KIV_RESET_REQUEST_VARIABLE_GUID;
}

// The NVRAM reset request: its presence alone counts.
static constexpr CHAR16 RESET_REQUEST_NAME[] = KIV_RESET_REQUEST_VARIABLE_NAME;

//
// Checksums.
//

// The checked form of the CRC loop, which brings a store's checksum up to
// date: a store whose Size is 0 keeps its old Crc32.
extern "C" __attribute__((noinline)) EFI_STATUS EFIAPI ComputeCrc32(const VOID *Data,
                                                                    UINTN DataSize,
                                                                    UINT32 *CrcOut) {
  if (Data == NULL || DataSize == 0 || CrcOut == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *CrcOut = Crc32Of(static_cast<const UINT8 *>(Data), DataSize);
  return EFI_SUCCESS;
}

//
// Store headers.
//

// Out of line, so that tests reach it by its symbol.
extern "C" __attribute__((noinline)) STORE_STATUS EFIAPI
CheckStoreHeader(const VAR_STORE_HEADER *Header) {
  if (Header->Signature == 0xFFFFFFFF) {
    // Format and State, side by side, in one compare.
    BOOLEAN Erased = Header->Size == 0xFFFFFFFF && ReadU16(&Header->Format) == 0xFFFF;
    return Erased ? StoreErased : StoreInvalid;
  }
  if (Header->Signature != VAR_STORE_SIGNATURE || Header->Format != VAR_STORE_FORMATTED) {
    return StoreInvalid;
  }
  if (Header->Crc32 == 0) {
    return StoreValid;
  }
  // The checksummed bytes follow the header; a header that ends at 4 GiB
  // cannot match a checksum, nor can no bytes, whose CRC is 0.
  const UINTN Data = reinterpret_cast<UINTN>(Header) + sizeof(*Header);
  if (Data == 0 || Crc32Of(reinterpret_cast<const UINT8 *>(Data), Header->Size) != Header->Crc32) {
    return StoreInvalid;
  }
  return StoreValid;
}

static UINTN FirstRecord(const VAR_STORE_HEADER *Store) {
  return reinterpret_cast<UINTN>(Store + 1);
}

// The last address at which a record may begin, header + Size; the
// checksummed bytes reach 16 bytes further.
static UINTN RecordStartLimit(const VAR_STORE_HEADER *Store) {
  return reinterpret_cast<UINTN>(Store) + Store->Size;
}

static VOID UpdateStoreCrc(VAR_STORE_HEADER *Store) {
  ComputeCrc32(Store + 1, Store->Size, &Store->Crc32);
}

//
// Records.
//

static UINT32 HeaderSizeOf(UINT32 Attributes) {
  return (Attributes & VAR_ATTR_DATA_CRC) != 0 ? VAR_RECORD_HEADER_CRC_SIZE
                                               : VAR_RECORD_HEADER_SIZE;
}

static UINT32 RecordHeaderSize(const VAR_RECORD_HEADER *Record) {
  return HeaderSizeOf(Record->Attributes);
}

// A NameSize or DataSize alone above the limit already makes a record too
// large; answering just above the limit keeps the sum from wrapping.
static UINT32 RecordSizeOf(UINT32 Attributes, UINT32 NameSize, UINT32 DataSize) {
  if (NameSize > VAR_RECORD_MAX || DataSize > VAR_RECORD_MAX) {
    return VAR_RECORD_MAX + 1;
  }
  return HeaderSizeOf(Attributes) + NameSize + DataSize;
}

static const EFI_GUID *RecordGuid(const VAR_RECORD_HEADER *Record) {
  return reinterpret_cast<const EFI_GUID *>(reinterpret_cast<const UINT8 *>(Record) +
                                            __builtin_offsetof(VAR_RECORD_HEADER, VendorGuid));
}

static const CHAR16 *RecordName(const VAR_RECORD_HEADER *Record) {
  return reinterpret_cast<const CHAR16 *>(reinterpret_cast<const UINT8 *>(Record) +
                                          RecordHeaderSize(Record));
}

static const UINT8 *RecordData(const VAR_RECORD_HEADER *Record) {
  return reinterpret_cast<const UINT8 *>(RecordName(Record)) + Record->NameSize;
}

extern "C" CALLABLE_BY_SYMBOL UINT32 EFIAPI RecordTotalSize(const VAR_RECORD_HEADER *Record) {
  return RecordSizeOf(Record->Attributes, Record->NameSize, Record->DataSize);
}

// 0 when the record ends at the top of memory.
extern "C" UINTN EFIAPI NextRecord(const VAR_RECORD_HEADER *Record) {
  return reinterpret_cast<UINTN>(Record) + RecordTotalSize(Record);
}

// TRUE when a walk may visit the record at Address: it begins no later than
// End (before End, for a walk that excludes the end), it is well formed, and
// all of it lies in the store's bytes, which reach 16 bytes past End. So no
// walk reads a byte outside its store.
static BOOLEAN RecordInStore(UINTN Address, UINTN End, BOOLEAN EndIncluded) {
  if (Address == 0 || Address > End || (Address == End && !EndIncluded)) {
    return FALSE;
  }
  // From here at least 16 bytes of the store remain: the fixed fields.
  const VAR_RECORD_HEADER *Record = reinterpret_cast<const VAR_RECORD_HEADER *>(Address);
  if (Record->StartId != VAR_START_ID) {
    return FALSE;
  }
  UINT32 Size = RecordTotalSize(Record);
  return Size <= VAR_RECORD_MAX && Size <= End - Address + sizeof(VAR_STORE_HEADER);
}

// The one record walk: visits the records from Address in address order,
// stepping over none, until Visit answers TRUE or the walk ends. Answers the
// record Visit stopped at, or NULL; StopAt, when given, receives the address
// at which an unstopped walk ended (0 when it wrapped around).
template <typename VISIT>
static const VAR_RECORD_HEADER *WalkRecords(UINTN Address, UINTN End, BOOLEAN EndIncluded,
                                            VISIT Visit, UINTN *StopAt = NULL) {
  while (RecordInStore(Address, End, EndIncluded)) {
    const VAR_RECORD_HEADER *Record = reinterpret_cast<const VAR_RECORD_HEADER *>(Address);
    if (Visit(Record)) {
      return Record;
    }
    Address = NextRecord(Record);
  }
  if (StopAt != NULL) {
    *StopAt = Address;
  }
  return NULL;
}

// TRUE unless the record carries a data CRC that its data fails.
static BOOLEAN RecordDataIntact(const VAR_RECORD_HEADER *Record) {
  if (Record->DataSize == 0 || (Record->Attributes & VAR_ATTR_DATA_CRC) == 0) {
    return TRUE;
  }
  return Crc32Of(RecordData(Record), Record->DataSize) == Record->DataCrc32;
}

//
// The HOB store.
//

// The HOB store's header, or NULL when it was never created.
static VAR_STORE_HEADER *FindHobStore() {
  return static_cast<VAR_STORE_HEADER *>(FindFirstGuidHobData(&gHobVariableStoreGuid));
}

// TRUE when the HOB store may be walked and written: its checksummed area
// fits the HOB's data and its header checks out. Out of line, though the
// lookup is its one caller: in line, it costs the lookup more bytes than the
// call does.
static __attribute__((noinline)) BOOLEAN HobStoreUsable(const VAR_STORE_HEADER *Store) {
  return Store->Size <= HOB_STORE_SIZE && CheckStoreHeader(Store) == StoreValid;
}

// Marks a HOB-store record whose data failed its CRC. The store's checksum is
// brought up to date, so that the store stays valid for later phases.
static VOID MarkDataBad(const VAR_RECORD_HEADER *Record) {
  VAR_STORE_HEADER *Store = FindHobStore();
  if (Store == NULL) {
    return;
  }
  const_cast<VAR_RECORD_HEADER *>(Record)->State &= static_cast<UINT8>(~VAR_STATE_DATA_BAD);
  UpdateStoreCrc(Store);
}

static VOID InitHobStore(VAR_STORE_HEADER *Store) {
  Store->Signature = VAR_STORE_SIGNATURE;
  Store->Size = HOB_STORE_SIZE;
  WriteU32(&Store->Format, HOB_STORE_FORMAT_WORD);
  FillMemory(Store + 1, HOB_STORE_SIZE, 0xFF);
  UpdateStoreCrc(Store);
}

//
// Flash store discovery.
//

// TRUE when the area from Base holds the whole store that begins there: the
// area stays below 4 GiB and has room for the header and its Size bytes. An
// area may end exactly at 4 GiB, but a header may not: its first record's
// address would wrap to 0, which the index cache takes for "no store known".
static BOOLEAN AreaHoldsStore(UINTN Base, UINT64 Length) {
  // Base is not 0, so the bytes from Base to 4 GiB count in 32 bits; an area
  // of 4 GiB or more never fits below the top.
  UINT32 BelowTop = 0u - static_cast<UINT32>(Base);
  UINT32 Bytes = static_cast<UINT32>(Length);
  if ((Length >> 32) != 0 || Bytes > BelowTop || Bytes < sizeof(VAR_STORE_HEADER) ||
      BelowTop == sizeof(VAR_STORE_HEADER)) {
    return FALSE;
  }
  const VAR_STORE_HEADER *Header = reinterpret_cast<const VAR_STORE_HEADER *>(Base);
  return Header->Size <= Bytes - sizeof(VAR_STORE_HEADER);
}

// Inlined into the lookup: discovery runs at the lookup's deepest point, and
// a frame less there is stack the platform keeps.
extern "C" __attribute__((always_inline)) BOOLEAN EFIAPI
LocateFlashStore(const EFI_PEI_SERVICES **PeiServices, const FLASH_AREA_PPI *FlashAreaPpi,
                 UINT8 AreaType, UINTN *StoreBase) {
  UINT32 NumEntries = 0;
  const FLASH_AREA_ENTRY *Entries = NULL;
  EFI_STATUS Status =
      FlashAreaPpi->QueryArea(PeiServices, FlashAreaPpi, AreaType, NULL, &NumEntries, &Entries);
  AssertNotError(Status, VARIABLE_FILE, KIV_REPORT_LINE_QUERY_AREA);
  // One area or none: two candidates leave no way to tell which is current.
  if (EFI_ERROR(Status) || NumEntries != 1) {
    return FALSE;
  }
  UINTN Base = static_cast<UINT32>(Entries[0].Base);
  if (Base == 0 || !AreaHoldsStore(Base, Entries[0].Length)) {
    return FALSE;
  }
  // The cheap field tests first: the CRC runs over the whole store. A Size
  // of 0xFFFFFFFF is refused already: no area holds that many bytes.
  const VAR_STORE_HEADER *Header = reinterpret_cast<const VAR_STORE_HEADER *>(Base);
  if (Header->State != VAR_STORE_HEALTHY || (Header->Flags & VAR_STORE_FLAG_UNUSABLE) != 0) {
    return FALSE;
  }
  if (CheckStoreHeader(Header) != StoreValid) {
    return FALSE;
  }
  *StoreBase = Base;
  return TRUE;
}

// Finds the flash store through the platform's flash-area service, primary
// area first.
static BOOLEAN DiscoverFlashStore(const EFI_PEI_SERVICES **PeiServices, UINTN *StoreBase) {
  VOID *Ppi = NULL;
  EFI_STATUS Status = SvcLocatePpi(&gFlashAreaPpiGuid, 0, NULL, &Ppi);
  if (EFI_ERROR(Status)) {
    AssertNotError(Status, VARIABLE_FILE, KIV_REPORT_LINE_LOCATE_FLASH_AREA);
    return FALSE;
  }
  UINT8 AreaType = FLASH_AREA_TYPE_PRIMARY;
  for (;;) {
    if (LocateFlashStore(PeiServices, static_cast<const FLASH_AREA_PPI *>(Ppi), AreaType,
                         StoreBase)) {
      return TRUE;
    }
    if (AreaType == FLASH_AREA_TYPE_FALLBACK) {
      return FALSE;
    }
    AreaType = FLASH_AREA_TYPE_FALLBACK;
  }
}

//
// Lookup.
//

// The count is tested after each word's compare: a GUID is never empty, and
// most compares, of records under another GUID, stop at the first word.
static BOOLEAN GuidWordsEqual(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *PA = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *PB = reinterpret_cast<const UINT8 *>(B);
  UINTN Offset = 0;
  do {
    if (ReadU32(PA + Offset) != ReadU32(PB + Offset)) {
      return FALSE;
    }
    Offset += sizeof(UINT32);
  } while (Offset != sizeof(EFI_GUID));
  return TRUE;
}

// A stored name is trusted only within its NameSize bytes: one without its
// NUL there matches no name.
static BOOLEAN StoredNameEquals(const VAR_RECORD_HEADER *Record, const CHAR16 *Name) {
  const UINT8 *Stored = reinterpret_cast<const UINT8 *>(RecordName(Record));
  for (UINT32 Offset = 0; Offset + sizeof(CHAR16) <= Record->NameSize; Offset += sizeof(CHAR16)) {
    if (ReadU16(Stored + Offset) == 0) {
      return WideStrCmp(Name, reinterpret_cast<const CHAR16 *>(Stored)) == 0;
    }
  }
  return FALSE;
}

extern "C" EFI_STATUS __attribute__((regparm(3)))
MatchVariableRecord(const VAR_RECORD_HEADER *Record, const CHAR16 *VariableName,
                    const EFI_GUID *VendorGuid, VAR_CURSOR *Cursor) {
  // An empty name matches any record: enumeration starts that way.
  if (VariableName[0] != 0) {
    if (!GuidWordsEqual(RecordGuid(Record), VendorGuid) ||
        !StoredNameEquals(Record, VariableName)) {
      return EFI_NOT_FOUND;
    }
  }
  Cursor->Current = Record;
  return EFI_SUCCESS;
}

static VAR_INDEX_CACHE *FindIndexCache() {
  return static_cast<VAR_INDEX_CACHE *>(FindFirstGuidHobData(&gVarIndexCacheGuid));
}

// A new cache knows no store yet. Its Entries are left as the HOB came.
static VAR_INDEX_CACHE *CreateIndexCache() {
  VAR_INDEX_CACHE *Cache =
      static_cast<VAR_INDEX_CACHE *>(CreateGuidHob(&gVarIndexCacheGuid, VAR_INDEX_CACHE_SIZE));
  if (Cache != NULL) {
    Cache->Count = 0;
    Cache->Complete = 0;
    Cache->EndPtr = 0;
    Cache->StartPtr = 0;
  }
  return Cache;
}

static const VAR_RECORD_HEADER *CacheEntry(const VAR_INDEX_CACHE *Cache, UINTN Index) {
  return reinterpret_cast<const VAR_RECORD_HEADER *>(Cache->Entries[Index]);
}

// Where a walk of the flash store goes on: what the index cache answers, or
// the store found through the platform. Answers EFI_SUCCESS when the cache
// already holds the match, EFI_NOT_FOUND when no walk can find it, and
// EFI_NOT_READY when the walk from *Resume to *End must look. *CacheOut then
// holds the cache to record into, or NULL when none could be made: this
// lookup records nothing, and the next one tries again.
static __attribute__((always_inline)) EFI_STATUS PrepareFlashWalk(
    const EFI_PEI_SERVICES **PeiServices, const CHAR16 *Name, const EFI_GUID *Guid,
    VAR_CURSOR *Cursor, VAR_INDEX_CACHE **CacheOut, UINTN *Resume, UINTN *End) {
  VAR_INDEX_CACHE *Cache = FindIndexCache();
  if (Cache != NULL) {
    for (UINTN Index = 0; Index < Cache->Count; Index++) {
      if (MatchVariableRecord(CacheEntry(Cache, Index), Name, Guid, Cursor) == EFI_SUCCESS) {
        Cursor->End = Cache->EndPtr;
        return EFI_SUCCESS;
      }
    }
    if (Cache->Complete != 0) {
      return EFI_NOT_FOUND;
    }
    *CacheOut = Cache;
    *End = Cache->EndPtr;
    if (Cache->Count > 0) {
      *Resume = NextRecord(CacheEntry(Cache, Cache->Count - 1u));
      return EFI_NOT_READY;
    }
    if (Cache->StartPtr != 0) {
      *Resume = Cache->StartPtr;
      return EFI_NOT_READY;
    }
  } else {
    Cache = CreateIndexCache();
    *CacheOut = Cache;
  }
  UINTN Base = 0;
  if (!DiscoverFlashStore(PeiServices, &Base)) {
    return EFI_NOT_FOUND;
  }
  const VAR_STORE_HEADER *Store = reinterpret_cast<const VAR_STORE_HEADER *>(Base);
  *Resume = FirstRecord(Store);
  *End = RecordStartLimit(Store);
  if (Cache != NULL) {
    Cache->StartPtr = *Resume;
    Cache->EndPtr = *End;
  }
  return EFI_NOT_READY;
}

// One walk serves both stores: the HOB store first, where a copy written
// during PEI shadows the flash copy, then the flash store, whose live records
// the walk also records in the index cache while it has room.
//
// With InHobStore, the lookup checks the HOB store before it walks it: the
// checksum is a pass over the whole store. Without, it follows the lookup
// of the same service call that did, and nothing has changed the store since
// but the call's own writes, which keep its checksum current: it walks the
// HOB store only when the store ends at Cursor->End, without checking it
// again, and then goes on to the flash store as any other lookup does.
//
// What the next lookup of a call is handed in Cursor->End: after a match,
// the end of the store the match lies in, so that enumeration's test of a
// record stays in the record's store; after a miss, the HOB store's record
// limit when the lookup walked the HOB store and 0 when it did not, so that
// the call's next lookup walks the HOB store just when this one did.
extern "C" CALLABLE_BY_SYMBOL EFI_STATUS EFIAPI LocateVariable(const EFI_PEI_SERVICES **PeiServices,
                                                               const CHAR16 *VariableName,
                                                               const EFI_GUID *VendorGuid,
                                                               BOOLEAN *InHobStore,
                                                               VAR_CURSOR *Cursor) {
  if (InHobStore != NULL) {
    *InHobStore = FALSE;
  }
  // Every service refuses a null name before it looks anything up.
  if (VendorGuid == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  VAR_INDEX_CACHE *Cache = NULL;
  UINTN Resume = 0;
  UINTN End = 0;
  const VAR_STORE_HEADER *HobStore = FindHobStore();
  BOOLEAN InHob = HobStore != NULL && (InHobStore != NULL ? HobStoreUsable(HobStore)
                                                          : RecordStartLimit(HobStore) == Cursor->End);
  if (InHob) {
    Resume = FirstRecord(HobStore);
    End = RecordStartLimit(HobStore);
  }
  Cursor->End = End;
  for (;;) {
    if (!InHob) {
      EFI_STATUS Status =
          PrepareFlashWalk(PeiServices, VariableName, VendorGuid, Cursor, &Cache, &Resume, &End);
      if (Status != EFI_NOT_READY) {
        return Status;
      }
    }
    const VAR_RECORD_HEADER *Match =
        WalkRecords(Resume, End, TRUE, [&](const VAR_RECORD_HEADER *Record) -> BOOLEAN {
          if (Record->State != VAR_STATE_VALID) {
            return FALSE;
          }
          if (Cache != NULL && Cache->Count < VAR_INDEX_CAPACITY) {
            Cache->Entries[Cache->Count++] = reinterpret_cast<UINT32>(Record);
          }
          return MatchVariableRecord(Record, VariableName, VendorGuid, Cursor) == EFI_SUCCESS;
        });
    if (Match != NULL) {
      Cursor->End = End;
      if (InHobStore != NULL) {
        *InHobStore = InHob;
      }
      return EFI_SUCCESS;
    }
    if (!InHob) {
      // A walk to the end with room left has seen every live record.
      if (Cache != NULL && Cache->Count < VAR_INDEX_CAPACITY) {
        Cache->Complete = 1;
      }
      Cursor->Current = NULL;
      return EFI_NOT_FOUND;
    }
    InHob = FALSE;
  }
}

// Inlined into each service: the gate's lookup is the first and deepest call
// a service makes, and a frame less there is stack the platform keeps.
extern "C" __attribute__((always_inline)) BOOLEAN EFIAPI
ResetRequested(const EFI_PEI_SERVICES **PeiServices, BOOLEAN *InHobStore, VAR_CURSOR *Cursor) {
  return LocateVariable(PeiServices, RESET_REQUEST_NAME, &gResetRequestVarGuid, InHobStore,
                        Cursor) == EFI_SUCCESS;
}

//
// The services.
//

// The start both reads share: nothing is readable once a reset has been
// requested; otherwise the lookup answers. The gate's lookup checks the HOB
// store, and the caller's lookup takes its verdict from where the gate's
// miss left Cursor->End: a match lies in the HOB store when it ends there
// too, since the flash store lies apart from the HOB store and no store ends
// at 0.
static __attribute__((always_inline)) EFI_STATUS LocateReadable(
    const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
    BOOLEAN *InHobStore, VAR_CURSOR *Cursor) {
  if (ResetRequested(PeiServices, InHobStore, Cursor)) {
    return EFI_NOT_FOUND;
  }
  UINTN HobStoreLimit = Cursor->End;
  EFI_STATUS Status = LocateVariable(PeiServices, VariableName, VendorGuid, NULL, Cursor);
  *InHobStore = Cursor->End == HobStoreLimit;
  return Status;
}

extern "C" EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **PeiServices,
                                         const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                         UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (QueryBootMode() == BOOT_WITH_DEFAULT_SETTINGS) {
    return EFI_NOT_FOUND;
  }
  if (VariableName == NULL || VendorGuid == NULL || DataSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN InHobStore;
  VAR_CURSOR Cursor;
  EFI_STATUS Status = LocateReadable(PeiServices, VariableName, VendorGuid, &InHobStore, &Cursor);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  const VAR_RECORD_HEADER *Record = Cursor.Current;
  // The size comes before the CRC test, so a damaged record still tells it.
  if (*DataSize < Record->DataSize) {
    *DataSize = Record->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == NULL && Record->DataSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!RecordDataIntact(Record)) {
    if (InHobStore) {
      MarkDataBad(Record);
    }
    return EFI_NOT_FOUND;
  }
  CopyMemory(Data, RecordData(Record), Record->DataSize);
  if (Attributes != NULL) {
    *Attributes = Record->Attributes;
  }
  *DataSize = Record->DataSize;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI GetNextVariableName(const EFI_PEI_SERVICES **PeiServices,
                                                 UINTN *VariableNameSize, CHAR16 *VariableName,
                                                 EFI_GUID *VendorGuid) {
  if (VariableNameSize == NULL || VariableName == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN InHobStore;
  VAR_CURSOR Cursor;
  EFI_STATUS Status = LocateReadable(PeiServices, VariableName, VendorGuid, &InHobStore, &Cursor);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // An empty name starts at the lookup's own match; a name steps past it.
  // Either way the walk stays in the store where the lookup matched.
  UINTN Start =
      VariableName[0] == 0 ? reinterpret_cast<UINTN>(Cursor.Current) : NextRecord(Cursor.Current);
  // The answer's name and GUID, as the walk found them.
  const CHAR16 *Name = NULL;
  const EFI_GUID *Guid = NULL;
  const VAR_RECORD_HEADER *Next =
      WalkRecords(Start, Cursor.End, FALSE, [&](const VAR_RECORD_HEADER *Record) -> BOOLEAN {
        if (Record->State != VAR_STATE_VALID || Record->DataSize == 0) {
          return FALSE;
        }
        if (!RecordDataIntact(Record)) {
          if (InHobStore) {
            MarkDataBad(Record);
          }
          return FALSE;
        }
        // Only the record that a lookup of its own name and GUID in this
        // store finds is an answer: the caller feeds each answer back, and
        // the next call steps on from what that lookup finds. A later copy
        // of a variable (a write cut short leaves one), an empty name or a
        // name without its NUL would send the caller back for ever. Matching
        // the record against its own name is what tells that its NUL lies
        // within NameSize, before the lookup reads that name.
        Name = RecordName(Record);
        Guid = RecordGuid(Record);
        if (Record->NameSize < 2 * sizeof(CHAR16) || Name[0] == 0 ||
            MatchVariableRecord(Record, Name, Guid, &Cursor) != EFI_SUCCESS) {
          return FALSE;
        }
        return LocateVariable(PeiServices, Name, Guid, NULL, &Cursor) == EFI_SUCCESS &&
               Cursor.Current == Record;
      });
  if (Next == NULL) {
    return EFI_NOT_FOUND;
  }
  if (Next->NameSize > *VariableNameSize) {
    *VariableNameSize = Next->NameSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMemory(VariableName, Name, Next->NameSize);
  CopyMemory(VendorGuid, Guid, sizeof(EFI_GUID));
  *VariableNameSize = Next->NameSize;
  return EFI_SUCCESS;
}

// Bytes of a NUL-terminated name, its NUL included.
static UINT32 NameSizeOf(const CHAR16 *Name) {
  UINT32 Units = 1;
  while (Name[Units - 1] != 0) {
    Units++;
  }
  return Units * sizeof(CHAR16);
}

// Where the next record goes: the first address at which a walk of the whole
// store, dead records included, stops. 0 when no place is left.
static UINTN FindWritePosition(const VAR_STORE_HEADER *Store) {
  UINTN Position = 0;
  WalkRecords(
      FirstRecord(Store), RecordStartLimit(Store), TRUE,
      [](const VAR_RECORD_HEADER *) -> BOOLEAN { return FALSE; }, &Position);
  return Position;
}

// Writes a new record at the end of the HOB store, not yet live: StartId and
// State stay 0 until the name and data are in place. The header is written
// field by field where the record goes, so that no copy of it takes stack.
// Answers NULL, with nothing written, when the record does not fit.
//
// Inlined into SetVariable, and the name's size worked out only here: then
// nothing of the write is kept on the stack across the lookups before it,
// which are the deepest calls SetVariable makes.
static __attribute__((always_inline)) VAR_RECORD_HEADER *AppendRecord(
    VAR_STORE_HEADER *Store, const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
    UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  UINT32 NameSize = NameSizeOf(VariableName);
  // Callers that leave bit 31 clear get a data CRC; setting it opts out.
  Attributes ^= VAR_ATTR_DATA_CRC;
  if (DataSize == 0) {
    Attributes &= ~VAR_ATTR_DATA_CRC;
  }
  // Room first: a record that cannot fit is refused before any of the
  // caller's data is read. There is none when the walk found no place, or
  // stopped at a record past the end.
  UINTN End = RecordStartLimit(Store);
  UINTN Position = FindWritePosition(Store);
  UINT32 Needed = RecordSizeOf(Attributes, NameSize, DataSize);
  if (Position == 0 || Position > End || End - Position < Needed) {
    AssertUnreachable(VARIABLE_FILE, KIV_REPORT_LINE_NO_ROOM);
    return NULL;
  }
  VAR_RECORD_HEADER *New = reinterpret_cast<VAR_RECORD_HEADER *>(Position);
  New->StartId = 0;
  New->State = 0;
  New->Reserved = 0;
  New->Attributes = Attributes;
  New->NameSize = NameSize;
  New->DataSize = DataSize;
  CopyMemory(const_cast<EFI_GUID *>(RecordGuid(New)), VendorGuid, sizeof(EFI_GUID));
  if ((Attributes & VAR_ATTR_DATA_CRC) != 0) {
    New->DataCrc32 = Crc32Of(static_cast<const UINT8 *>(Data), DataSize);
  }
  UINT8 *Name = reinterpret_cast<UINT8 *>(const_cast<CHAR16 *>(RecordName(New)));
  CopyMemory(Name, VariableName, NameSize);
  CopyMemory(Name + NameSize, Data, DataSize);
  return New;
}

extern "C" EFI_STATUS EFIAPI SetVariable(const EFI_PEI_SERVICES **PeiServices,
                                         const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                         UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (VariableName == NULL || VendorGuid == NULL || (Data == NULL && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN InHobStore;
  VAR_CURSOR Cursor;
  if (ResetRequested(PeiServices, &InHobStore, &Cursor)) {
    return EFI_ACCESS_DENIED;
  }
  // An empty name: its first unit is its NUL.
  if (VariableName[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  VAR_STORE_HEADER *Store = FindHobStore();
  if (Store == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The gate's lookup walked the HOB store only when it checked out, and its
  // miss left the store's record limit in Cursor.End then, 0 otherwise.
  UINTN HobStoreLimit = Cursor.End;
  if (HobStoreLimit == 0) {
    return EFI_UNSUPPORTED;
  }
  // Only a live copy in the HOB store matters here: it is superseded once the
  // new record is written. Name and GUID are checked, so the lookup cannot
  // refuse them.
  InHobStore = LocateVariable(PeiServices, VariableName, VendorGuid, NULL, &Cursor) ==
                   EFI_SUCCESS &&
               Cursor.End == HobStoreLimit;
  VAR_RECORD_HEADER *Written =
      AppendRecord(Store, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Written == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (InHobStore) {
    const_cast<VAR_RECORD_HEADER *>(Cursor.Current)->State &=
        static_cast<UINT8>(~VAR_STATE_SUPERSEDED);
  }
  // The record becomes live only once complete: State, then StartId.
  Written->State = VAR_STATE_VALID;
  Written->StartId = VAR_START_ID;
  UpdateStoreCrc(Store);
  return EFI_SUCCESS;
}

//
// Start-up.
//

// The read-only table is the full table's tail, so that the image holds the
// three member pointers once: VAR_SERVICE_PPI from SetVariable on,
// EFI_PEI_READ_ONLY_VARIABLE_PPI from GetVariable on.
typedef struct {
  VAR_SET_VARIABLE SetVariable;
  EFI_PEI_READ_ONLY_VARIABLE_PPI ReadOnly;
} VARIABLE_PPI_TABLES;

static_assert(sizeof(VARIABLE_PPI_TABLES) == sizeof(VAR_SERVICE_PPI) &&
                  __builtin_offsetof(VARIABLE_PPI_TABLES, ReadOnly) +
                          __builtin_offsetof(EFI_PEI_READ_ONLY_VARIABLE_PPI, GetVariable) ==
                      __builtin_offsetof(VAR_SERVICE_PPI, GetVariable) &&
                  __builtin_offsetof(VARIABLE_PPI_TABLES, ReadOnly) +
                          __builtin_offsetof(EFI_PEI_READ_ONLY_VARIABLE_PPI, GetNextVariableName) ==
                      __builtin_offsetof(VAR_SERVICE_PPI, GetNextVariableName),
              "the read-only table lies over the full table's last two members");

static constexpr VARIABLE_PPI_TABLES mVariablePpis = {SetVariable,
                                                      {GetVariable, GetNextVariableName}};

static constexpr EFI_PEI_PPI_DESCRIPTOR mPpiList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gVarServicePpiGuid, &mVariablePpis},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &gPeiReadOnlyVariablePpiGuid, &mVariablePpis.ReadOnly},
};

extern "C" EFI_STATUS EFIAPI VariableModuleInit(EFI_PEI_FILE_HANDLE FileHandle,
                                                const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  VAR_STORE_HEADER *Store =
      static_cast<VAR_STORE_HEADER *>(CreateGuidHob(&gHobVariableStoreGuid, HOB_STORE_DATA_SIZE));
  if (Store != NULL) {
    InitHobStore(Store);
  }
  // The services are published even without a HOB store: reads then come
  // from flash alone, and writes are refused.
  return SvcInstallPpi(mPpiList);
}
