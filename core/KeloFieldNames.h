#pragma once
// The names of the bag fields that several parts of the program write or read, and the
// values of the fields that choose what an item is. They are the service's and the plugins'
// wire names: a text here must never change.

namespace KeloField {
// What an item is and what to do with it.
inline constexpr char16_t kItemType[] = u"item-type";
inline constexpr char16_t kFunction[] = u"function";
inline constexpr char16_t kItemKey[] = u"itemkey";
inline constexpr char16_t kSendOnly[] = u"send-only";

// Where it goes and where it came from.
inline constexpr char16_t kDestNumber[] = u"dest-number";
inline constexpr char16_t kSourceUrl[] = u"source-url";
inline constexpr char16_t kSourceApp[] = u"source-app";

// Messages and contacts.
inline constexpr char16_t kMessage[] = u"message";
inline constexpr char16_t kName[] = u"name";
inline constexpr char16_t kNumber[] = u"number";
inline constexpr char16_t kSendAsVCard[] = u"send-as-vcard";
inline constexpr char16_t kDeleted[] = u"deleted";
inline constexpr char16_t kSystemContact[] = u"system-contact";
inline constexpr char16_t kLocalContactId[] = u"swoop-user-contacts-id";
inline constexpr char16_t kKeloRegistered[] = u"kelo-registered";
inline constexpr char16_t kSyncStamp[] = u"syncstamp";

// Appointments, from the calendar or from the date fields of a page.
inline constexpr char16_t kApptSubject[] = u"appt_subject";
inline constexpr char16_t kApptLocation[] = u"appt_location";
inline constexpr char16_t kVCal[] = u"vcal";
inline constexpr char16_t kSummary[] = u"summary";
inline constexpr char16_t kLocation[] = u"location";
inline constexpr char16_t kTime[] = u"time";
inline constexpr char16_t kTimeAmPm[] = u"time-ampm";
inline constexpr char16_t kTimeZone[] = u"time-timezone";
inline constexpr char16_t kTimeYear[] = u"time-yy";
inline constexpr char16_t kTimeMonth[] = u"time-mmm";
inline constexpr char16_t kTimeDay[] = u"time-dd";

// The signed-in user and what the service answers about the account.
inline constexpr char16_t kUsername[] = u"username";
inline constexpr char16_t kPassword[] = u"password";
inline constexpr char16_t kUserKey[] = u"userkey";
inline constexpr char16_t kResult[] = u"result";
inline constexpr char16_t kSendCostFree[] = u"send-cost-free";
inline constexpr char16_t kSendCostPaid[] = u"send-cost-paid";
inline constexpr char16_t kCreditsFree[] = u"credits-free";
inline constexpr char16_t kCreditsPaid[] = u"credits-paid";
inline constexpr char16_t kCreditsPaidRelevant[] = u"credits-paid-relevant";
inline constexpr char16_t kUserStatusVerified[] = u"userstatus-verified";
inline constexpr char16_t kUserFirstName[] = u"userinfo-firstname";
inline constexpr char16_t kUserPhoneNumber[] = u"userinfo-phonenumber";
inline constexpr char16_t kTextCostFree[] = u"send-text-cost-free";
inline constexpr char16_t kTextCostPaid[] = u"send-text-cost-paid";
inline constexpr char16_t kContactCostFree[] = u"send-ctct-cost-free";
inline constexpr char16_t kContactCostPaid[] = u"send-ctct-cost-paid";
inline constexpr char16_t kTextLengthMax[] = u"send-text-length-max";
inline constexpr char16_t kTextLengthFirstHeader[] = u"send-text-length-firstheader";
inline constexpr char16_t kTextLengthLastHeader[] = u"send-text-length-lastheader";
inline constexpr char16_t kTextLengthSplitHeader[] = u"send-text-length-splitheader";
}  // namespace KeloField

// Values of KeloField::kItemType.
namespace KeloItemType {
inline constexpr char16_t kText[] = u"text";
inline constexpr char16_t kContact[] = u"ctct";
inline constexpr char16_t kAppointment[] = u"appt";
inline constexpr char16_t kVCal[] = u"vcal";
}  // namespace KeloItemType

// Values of KeloField::kFunction that the work item handles itself; any other value is a
// service command.
namespace KeloFunction {
inline constexpr char16_t kSendData[] = u"send-data";
inline constexpr char16_t kAddData[] = u"add-data";
inline constexpr char16_t kUpdateData[] = u"update-data";
inline constexpr char16_t kDeleteData[] = u"delete-data";
}  // namespace KeloFunction
