// COM port names on Linux: port n is /dev/ttyS{n-1}, or $LUMBRIX_COM_DIR/com{n} when that folder
// is given, so that USB adapters and other devices can have numbers of their own.
#include "serial_platform.h"
#include "usart.h"

namespace usart {

std::string platform_port_name(int32_t port) {
    return usart_device_name(port, platform_com_dir());
}

}  // namespace usart
