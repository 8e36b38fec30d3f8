# The library's sources and public headers, relative to the repository root; shared by the main
# build and the fuzzing project, which compiles them into its target.
set(VESK_QT_MIN 6.4)

set(VESK_PUBLIC_HEADERS
    include/vesk/AbstractServer.h
    include/vesk/DataStream.h
    include/vesk/HttpRequest.h
    include/vesk/Logger.h)

set(VESK_SOURCES
    AbstractServer.cpp
    DataStream.cpp
    HttpRequest.cpp
    Logger.cpp
    internal/ChunkedBody.cpp
    internal/ChunkedBody.h
    internal/FileSender.cpp
    internal/FileSender.h
    internal/GracefulClose.cpp
    internal/GracefulClose.h
    internal/HeadChecks.cpp
    internal/HeadChecks.h
    internal/HttpDate.cpp
    internal/HttpDate.h
    internal/Limits.cpp
    internal/Limits.h
    internal/ListeningServer.cpp
    internal/ListeningServer.h
    internal/Outgoing.cpp
    internal/Outgoing.h
    internal/ReasonPhrase.cpp
    internal/ReasonPhrase.h
    internal/StreamAccess.h
    internal/Trace.h
    internal/UpgradedSocket.cpp
    internal/UpgradedSocket.h)

# The epoll event dispatcher exists on Linux only.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND VESK_PUBLIC_HEADERS include/vesk/EventDispatcher.h)
    list(APPEND VESK_SOURCES EventDispatcher.cpp)
endif()
