/*
 * Holds the single definition of each sentinel error the header declares, so code in different
 * sources refers to one shared object per kind of failure.
 */
#include "kq1/errors.h"

namespace qx::kq1 {

const Error ErrShortFrame = Error::make("kq1: 帧太短");
const Error ErrMagic = Error::make("kq1: 魔数或版本不符");
const Error ErrAuth = Error::make("kq1: 认证失败 (PSK 不符或帧被篡改)");
const Error ErrWindowFull = Error::make("kq1: 可靠模式发送窗口已满");
const Error ErrClosed = Error::make("kq1: 连接已关闭");
const Error ErrMuxDead = Error::make("kq1: mux 会话已断");
const Error ErrMuxTimeout = Error::make("kq1: mux 打开超时 (对端不支持 mux 或链路断)");
const Error ErrFrameTooLarge = Error::make("kq1: 帧超出传输上限");

}  // namespace qx::kq1
