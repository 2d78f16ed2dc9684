#pragma once
// The address book: the contacts that the service keeps for the signed-in user, plus an
// entry for the user's own phone ("myself"). A plugin built into the hub: the plugin host
// starts it at sign-in, its first Thunk asks the service for what changed since the last
// synchronisation, and the answers come back through OnRequestComplete. A copy of the list
// is kept in the file "ctct" + user key in the user's Kelo folder, so the book is there at
// once after a start.
//
// Threads: the plugin host's thread changes the list (Startup runs on the main thread, then
// Thunk, OnRequestComplete and Shutdown on the host's); the main thread reads it for the
// compose views and the address-book page, and hands it contact sends and deletions. One
// lock guards the list, and look-ups hand out copies. The lock is never held while calling
// the host or the site: the host calls into this object while holding its own lock.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "platform/WinTypes.h"
#include "sdk/KeloPluginInterface.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// What the address book needs from the hub.
class IUserContactsSite {
 public:
  // Adds a copy of every field of the signed-in user's data to the bag.
  virtual HRESULT CopyUserData(IKeloData* into) = 0;
  // The contact with this local id ("swoop-user-contacts-id") appeared, changed or went
  // away. Called from any thread; the hub posts it on to its window.
  virtual HRESULT NotifyContactChange(LPARAM id) = 0;

 protected:
  ~IUserContactsSite() = default;
};

class CUserContacts : public IKeloPlugin {
 public:
  enum class AddOutcome { kDropped, kAdded, kMerged, kRemoved };
  enum class Match { kWhole, kPrefix };

  CUserContacts();
  ~CUserContacts();
  CUserContacts(const CUserContacts&) = delete;
  CUserContacts& operator=(const CUserContacts&) = delete;

  // Set once, before the first Startup; without a site there is no user key (nothing is
  // read or saved) and changes are not announced.
  void SetSite(IUserContactsSite* site) { site_ = site; }

  // ---- IKeloPlugin
  // Restores the list from the file; a missing or damaged file leaves "myself" only and
  // is not a failed start.
  HRESULT Startup(IKeloPluginHost* host) override;
  // Saves the list and empties it.
  HRESULT Shutdown() override;
  HRESULT Reserved(void* reserved) override;
  HRESULT GetPluginInfo(IKeloData** info) override;
  // The first call after a start asks the service for the changes since the stored stamp.
  HRESULT Thunk() override;
  HRESULT OnRequestComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result) override;
  HRESULT OnNotify(int32_t type, void* argument) override;

  // ---- Changes
  // Merges a contact into the list by its "itemkey": a new contact is appended with the
  // next local id, a known one takes the new fields, and "deleted" = "1" removes it.
  // Bags without "item-type" "ctct", without key, or new ones without name and number are
  // dropped.
  AddOutcome Add(std::unique_ptr<CKeloData> bag);
  // Asks the service to delete the contact at that position (or with that local id). It
  // stays in the list, marked "deleted" = "1" and left out of the file, until the answer
  // removes it; a failed deletion clears the mark. False when nothing was asked.
  bool Remove(int index);
  bool RemoveById(int32_t id);
  // Empties the list (announcing every id) and asks the service for the whole book.
  HRESULT Resync();
  // A contact that the hub sends (its "function" says how): queued through the host with a
  // copy of the bag as the context that the completion brings back. A send that is not
  // "send-only" stores the contact in the book first when the book does not have it.
  HRESULT SendContact(const IKeloData* bag);
  // The completion of a request of this plugin: merges the "itemkey.KEY" pairs of the
  // answer and takes its "syncstamp".
  HRESULT ProcessComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result);
  HRESULT Persist();
  HRESULT Restore();

  // ---- Look-ups: copies, for any thread
  // The first contact whose "itemkey" begins with key (case-sensitive); none for a null key.
  bool FindByItemKey(const char16_t* key, CKeloData* copy = nullptr, int* index = nullptr) const;
  bool FindById(int32_t id, CKeloData* copy) const;
  // The contact whose field equals (or begins with) text, compared without regard to case;
  // among several, the one whose field sorts first.
  bool FindByField(std::u16string_view field, std::u16string_view text, Match match, CKeloData* copy) const;
  bool FindByNumber(std::u16string_view number, CKeloData* copy) const {
    return FindByField(KeloField::kNumber, number, Match::kWhole, copy);
  }
  // Every contact in list order; pending deletions carry "deleted" = "1".
  std::vector<CKeloData> GetContacts() const;
  int GetCount() const;
  // Changes with every change of the list, so that a reader can keep what it derived from a
  // copy until the book changes.
  uint64_t Generation() const { return generation_.load(); }
  std::u16string GetSyncStamp() const;
  bool IsStarted() const;
  // The file of the signed-in user's book; E_INVALIDARG for a user key unfit for a file name.
  HRESULT GetFilePath(std::string* path) const;

 private:
  struct Request;
  using Contacts = std::vector<std::unique_ptr<CKeloData>>;

  AddOutcome AddLocked(std::unique_ptr<CKeloData> bag, std::vector<int32_t>* changed);
  int FindExactLocked(std::u16string_view key) const;
  int FindByIdLocked(int32_t id) const;
  bool RemoveAt(int index, int32_t id);
  std::unique_ptr<Request> TakeRequest(void* context);
  HRESULT QueueRequest(const CKeloData& bag);
  // Whether the book holds the contact already: by its key, or by the same name and number.
  bool IsInBook(const CKeloData& contact) const;
  std::unique_ptr<CKeloData> MakeMyself();
  void Announce(const std::vector<int32_t>& ids);

  IUserContactsSite* site_ = nullptr;
  mutable std::mutex lock_;
  IKeloPluginHost* host_ = nullptr;
  Contacts contacts_;
  // Requests under way with a context; what is left at Shutdown is freed there.
  std::vector<std::unique_ptr<Request>> requests_;
  std::u16string syncStamp_;
  std::u16string userKey_;
  int32_t lastId_ = 0;  // ids are never reused within a run
  std::atomic<uint64_t> generation_{0};
  bool started_ = false;
  bool thunkDone_ = false;
};
