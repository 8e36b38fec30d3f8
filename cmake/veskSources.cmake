# The library's sources and public headers, relative to the repository root; shared by the main
# build and the fuzzing project, which compiles them into its target.
set(VESK_QT_MIN 6.4)

set(VESK_PUBLIC_HEADERS
    include/vesk/AbstractServer.h
    include/vesk/DataStream.h
    include/vesk/FileRegionSource.h
    include/vesk/HttpRequest.h
    include/vesk/Logger.h)

set(VESK_SOURCES
    AbstractServer.cpp
    DataStream.cpp
    FileRegionSource.cpp
    HttpRequest.cpp
    Logger.cpp
    internal/ChunkedBody.cpp
    internal/ChunkedBody.h
    internal/Connection.cpp
    internal/Connection.h
    internal/ConnectionCaps.cpp
    internal/ConnectionCaps.h
    internal/Deadlines.h
    internal/Exchange.h
    internal/FileSender.cpp
    internal/FileSender.h
    internal/Framing.h
    internal/GracefulClose.cpp
    internal/GracefulClose.h
    internal/HeadChecks.cpp
    internal/HeadChecks.h
    internal/Http1Framing.cpp
    internal/Http1Framing.h
    internal/Http1Session.cpp
    internal/Http1Session.h
    internal/HttpDate.cpp
    internal/HttpDate.h
    internal/Listener.cpp
    internal/Listener.h
    internal/OutgoingQueue.cpp
    internal/OutgoingQueue.h
    internal/RegionSender.cpp
    internal/RegionSender.h
    internal/PassBudget.cpp
    internal/PassBudget.h
    internal/ResponseHead.cpp
    internal/ResponseHead.h
    internal/ServerCore.h
    internal/Status.cpp
    internal/Status.h
    internal/StreamFactory.h
    internal/StreamPump.cpp
    internal/StreamPump.h
    internal/TcpCork.cpp
    internal/TcpCork.h
    internal/Trace.h
    internal/Upgrade.cpp
    internal/Upgrade.h)

# The epoll event dispatcher exists on Linux only.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND VESK_PUBLIC_HEADERS include/vesk/EventDispatcher.h)
    list(APPEND VESK_SOURCES EventDispatcher.cpp)
endif()
