/*
 * Maps socket error codes, and five codes of a refused server certificate, to display texts by a
 * linear search of a fixed table. The texts are kept as UTF-8 in the source and turned into CP932
 * only when one is asked for.
 */
#include "socket_errors.h"

#include "platform/text.h"

namespace qb7net {
namespace {

// One table row: a numeric code and its text, both constant, so the table can be built at compile
// time.
struct ErrorText {
  int32_t code;
  // char8_t text cannot be returned as a std::string directly; SocketErrorText converts it through
  // platform::Cp932.
  const char8_t* text;
};

// The rows are not sorted (11001 to 11004 come before 10102, and the small system codes near the
// end). Because the search is linear, order matters only if a code appeared twice, in which case
// the first row would win. The certificate constants are negative once cast to int32_t, so they
// cannot equal any of the positive socket codes.
constexpr ErrorText kErrorTexts[] = {
    {10004, u8"WSAEINTR: 中止命令により中断しました"},
    {10009, u8"WSAEBADF: ファイル番号が違います"},
    {10013, u8"WSAEACCES: アクセスが拒否されました"},
    {10014, u8"WSAEFAULT: アドレスが違います"},
    {10022, u8"WSAEINVAL: パラメータが解釈できません"},
    {10024, u8"WSAEMFILE: ファイルのオープン数が多すぎます"},
    {10035, u8"WSAEWOULDBLOCK: 操作がブロックされます"},
    {10036, u8"WSAEINPROGRESS: 操作が処理中です"},
    {10037, u8"WSAEALREADY: すでに実行中です"},
    {10038, u8"WSAENOTSOCK: ソケット以外でソケット操作がありました"},
    {10039, u8"WSAEDESTADDRREQ: 宛先アドレスが設定されていません"},
    {10040, u8"WSAEMSGSIZE: メッセージが長すぎます"},
    {10041, u8"WSAEPROTOTYPE: プロトコル種類が不正です"},
    {10042, u8"WSAENOPROTOOPT: プロトコルが使用できません"},
    {10043, u8"WSAEPROTONOSUPPORT: プロトコルがサポートされていません"},
    {10044, u8"WSAESOCKTNOSUPPORT: ソケットがサポートされていません"},
    {10045, u8"WSAEOPNOTSUPP: 操作がソケットでサポートされていません"},
    {10046, u8"WSAEPFNOSUPPORT: プロトコルファミリがサポートされていません"},
    {10047, u8"WSAEAFNOSUPPORT: アドレスファミリがサポートされていません"},
    {10048, u8"WSAEADDRINUSE: アドレスがすでに使用中です"},
    {10049, u8"WSAEADDRNOTAVAIL: 設定されたアドレスを割り当てられません"},
    {10050, u8"WSAENETDOWN: ネットワークダウンしています"},
    {10051, u8"WSAENETUNREACH: ネットワークが到達できません"},
    {10052, u8"WSAENETRESET: リセットされたのでネットワーク接続が落とされました"},
    {10053, u8"WSAECONNABORTED: 接続中断要求により中断されました"},
    {10054, u8"WSAECONNRESET: ピア側での接続がリセットされました"},
    {10055, u8"WSAENOBUFS: バッファがありません"},
    {10056, u8"WSAEISCONN: ソケットはすでに接続されています"},
    {10057, u8"WSAENOTCONN: ソケットが接続されていません"},
    {10058, u8"WSAESHUTDOWN: ソケットがすでに解放されているため送信できません"},
    {10059, u8"WSAETOOMANYREFS: 参照が多すぎます"},
    {10060, u8"WSAETIMEDOUT: 接続タイムアウトが発生しました"},
    {10061, u8"WSAECONNREFUSED: 接続が拒否されました"},
    {10062, u8"WSAELOOP: シンボリックリンクレベルが大きすぎます"},
    {10063, u8"WSAENAMETOOLONG: 名前が長すぎます"},
    {10064, u8"WSAEHOSTDOWN: ホストがダウンしています"},
    {10065, u8"WSAEHOSTUNREACH: ホストへの到達経路が見つかりません"},
    {10066, u8"WSAENOTEMPTY: ディレクトリが空ではありません"},
    {10067, u8"WSAEPROCLIM: プロセス数が多すぎます"},
    {10068, u8"WSAEUSERS: ユーザ数が多すぎます"},
    {10069, u8"WSAEDQUOT: ディスク割り当てを超えました"},
    {10070, u8"WSAESTALE: NFSファイルハンドルが失効しました"},
    {10071, u8"WSAEREMOTE: パス中の遠隔レベルが過剰です"},
    {10091, u8"WSASYSNOTREADY: ネットワークコンポーネントシステムが利用できません"},
    {10092, u8"WSAVERNOTSUPPORTED: 現在のWINSOCK.DLLのバージョンではサポートしていません"},
    {10093, u8"WSANOTINITIALISED: Winsockが初期化されていません"},
    {10101, u8"WSAEDISCON: Graceful shutdown in progress"},
    {11001, u8"WSAHOST_NOT_FOUND: ホストが見つかりません"},
    {11002, u8"WSATRY_AGAIN: もう1度試せば回復するかもしれません"},
    {11003, u8"WSANO_RECOVERY: 回復できないエラーです"},
    {11004, u8"WSANO_DATA: 見つかりません"},
    {10102, u8"WSAENOMORE: "},
    {10103, u8"WSAECANCELLED: Cancelled"},
    {10104, u8"WSAEINVALIDPROCTABLE: Invalid procedure table from service provider"},
    {10105, u8"WSAEINVALIDPROVIDER: Invalid service provider version number"},
    {10106, u8"WSAEPROVIDERFAILEDINIT: Unable to initialize a service provider"},
    {10107, u8"WSASYSCALLFAILURE: System call failure"},
    {10108, u8"WSASERVICE_NOT_FOUND: Service not found"},
    {10109, u8"WSATYPE_NOT_FOUND: Type not found"},
    {10110, u8"WSA_E_NO_MORE: "},
    {10111, u8"WSA_E_CANCELLED: "},
    {10112, u8"WSAEREFUSED: Refused"},
    {997, u8"WSA_IO_PENDING: Refused"},
    {996, u8"WSA_IO_INCOMPLETE: Refused"},
    {6, u8"WSA_INVALID_HANDLE: Refused"},
    {87, u8"WSA_INVALID_PARAMETER: Refused"},
    {8, u8"WSA_NOT_ENOUGH_MEMORY: Refused"},
    {995, u8"WSA_OPERATION_ABORTED: Refused"},
    // A refused server certificate.
    {kCertErrorExpired, u8"CERT_E_EXPIRED: 証明書の有効期間外です"},
    {kCertErrorUntrustedRoot, u8"CERT_E_UNTRUSTEDROOT: 信頼されていない証明書です"},
    {kCertErrorChaining, u8"CERT_E_CHAINING: 証明書の発行者が見つかりません"},
    {kCertErrorNameMismatch, u8"CERT_E_CN_NO_MATCH: 証明書のホスト名が一致しません"},
    {kCertErrorOther, u8"TRUST_E_FAIL: 証明書を検証できません"},
};

}  // namespace

// Each call scans the table from its first row and converts the text it finds; it neither caches
// the result nor allocates before a match.
std::string SocketErrorText(int32_t code) {
  for (const ErrorText& row : kErrorTexts) {
    if (row.code == code) return platform::Cp932(row.text);
  }
  // An unknown code gives an empty string, not a placeholder, so a caller that shows texts must
  // test for empty itself.
  return std::string();
}

}  // namespace qb7net
