/*
 * Holds every message as an inline constexpr pointer to a string literal, so each name has one
 * definition across all translation units and needs no start-up work. Texts without a conversion
 * are used as they stand. Those with %s or %d go through FormatEnglish with one string per %s and
 * one integer per %d, in the order the text names them. A translation must keep each text's
 * conversions in number, kind and order so that the same arguments still fit.
 */
#pragma once

// The library's English message texts, in one place so that a translation has one
// file to change. Texts with %s or %d are formatted with FormatEnglish.
namespace kiv::rs {

// Foundation, threads and TCP server.
inline constexpr const char* InvalidCharPos = "Invalid ACharPos in CharIsInSet.";
// Takes no conversion, so the message names neither the index nor the bound.
inline constexpr const char* IndexOutOfBounds = "Index out of bounds.";
// IPv6TextToWords fills this with the rejected address text and raises it as
// EKvInvalidIPv6Address.
inline constexpr const char* InvalidIPv6Address = "%s is not a valid IPv6 address";
inline constexpr const char* FailedTimeZoneInfo =
    "Failed attempting to retrieve time zone information.";
inline constexpr const char* ThreadTerminateAndWaitFor =
    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads";
inline constexpr const char* SchedulerMaxThreadsExceeded =
    "The maximum number of threads for this scheduler is exceeded.";
inline constexpr const char* ThreadMustBeSpecified = "Thread must be specified for the scheduler.";
inline constexpr const char* CannotChangeSchedulerWhileActive =
    "Cannot change the scheduler while the server is Active.";
// These are two separate texts that differ in case and in the final stop. Each is picked by name,
// so changing one leaves the other as it is.
inline constexpr const char* NotConnectedLiteral = "Not connected.";
inline constexpr const char* NotConnected = "Not Connected";

// Sockets.
inline constexpr const char* SocketError = "Socket Error # %d\r\n%s";
inline constexpr const char* StackInitializationFailed = "Winsock Initialization Error.";
inline constexpr const char* StackClassUndefined = "Stack Class is undefined.";
inline constexpr const char* StackAlreadyCreated = "Stack already created.";
inline constexpr const char* IPVersionUnsupported =
    "The requested IPVersion / Address family is not supported.";
inline constexpr const char* IPv6Unavailable = "IPv6 unavailable";
inline constexpr const char* InvalidServiceName = "%s is not a valid service.";
inline constexpr const char* PackageSizeTooBig = "Package Size Too Big.";
inline constexpr const char* NotAllBytesSent = "Not all bytes sent.";
inline constexpr const char* CouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
// Takes two integers, written into the parentheses in the order they are passed.
// CanNotBindPortInRange below works the same way.
inline constexpr const char* InvalidPortRange = "Invalid Port Range (%d - %d)";
inline constexpr const char* CanNotBindPortInRange = "Can not bind in port range (%d - %d)";
inline constexpr const char* CannotSetIPVersionWhenConnected =
    "Cannot change IPVersion when connected";
inline constexpr const char* SetSizeExceeded = "Set Size Exceeded.";
// Each of these two texts takes one string. Here it follows the word "function"; in LoadingLibrary
// it sits inside the parentheses.
inline constexpr const char* CallLibraryFunction = "Error on call Winsock2 library function %s";
inline constexpr const char* LoadingLibrary = "Error on loading Winsock2 library (%s)";

// Connection I/O.
inline constexpr const char* TooMuchDataInBuffer = "Too much data in buffer.";
inline constexpr const char* NotEnoughDataInBuffer = "Not enough data in buffer.";
inline constexpr const char* BufferMissingTerminator = "Buffer terminator must be specified.";
inline constexpr const char* BufferInvalidStartPos = "Buffer start position is invalid.";
inline constexpr const char* ConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* MaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char* MaxCaptureLineExceeded = "Maximum number of line allowed exceeded";
inline constexpr const char* ObjectTypeNotSupported = "Object type not supported.";
inline constexpr const char* NoDataToRead = "No data to read.";
// The %s is wrapped in escaped double quotes, so the file name appears quoted in the message.
inline constexpr const char* FileNotFound = "File \"%s\" not found";
inline constexpr const char* StatusDisconnected = "Disconnected.";
inline constexpr const char* ReadTimeout = "Read Timeout";
inline constexpr const char* WriteTimeout = "Write Timeout";
inline constexpr const char* ConnectTimeout = "Connect timed out.";
// The %s opens the message and is followed by a colon and a blank.
inline constexpr const char* InterceptCircularLink = "%s: Circular links are not allowed";

// HTTP.
inline constexpr const char* HTTPErrorParsingCommand = "Error in parsing command.";
inline constexpr const char* HTTPUnsupportedAuthorisationScheme =
    "Unsupported authorization scheme.";
inline constexpr const char* HTTPCannotSwitchSessionStateWhenActive =
    "Cannot change session state when the server is active.";
inline constexpr const char* HTTPHeaderAlreadyWritten = "Header has already been written.";
// The bodies of the answers to requests the server refuses to serve as sent.
inline constexpr const char* HTTPBadRequestLine = "Malformed request line.";
inline constexpr const char* HTTPBadTarget = "Control character in the request target.";
inline constexpr const char* HTTPBadTargetSyntax = "Malformed request target.";
// The \" escapes keep the asterisk in quotes in the answer body.
inline constexpr const char* HTTPAsteriskNotAllowed = "Only OPTIONS may ask for \"*\".";
inline constexpr const char* HTTPBadVersion = "Malformed HTTP version.";
// HTTPBadVersion covers a version the request line does not spell correctly.
// HTTPUnsupportedVersion covers one that is well-formed but not served.
inline constexpr const char* HTTPUnsupportedVersion = "HTTP version not supported.";
inline constexpr const char* HTTPRequestLineTooLong = "Request line too long.";
inline constexpr const char* HTTPHeaderTooLarge = "Request header block too large.";
inline constexpr const char* HTTPHeadTooLarge = "Request header fields too large.";
inline constexpr const char* HTTPRequestTimeout = "Request not received in time.";
inline constexpr const char* HTTPBadHeaderLine = "Malformed header line.";
inline constexpr const char* HTTPBadHost = "Missing, repeated or malformed Host header.";
inline constexpr const char* HTTPBadContentLength = "Invalid or conflicting Content-Length.";
inline constexpr const char* HTTPBadTransferEncoding = "Invalid Transfer-Encoding.";
inline constexpr const char* HTTPLengthWithTransferEncoding =
    "Content-Length together with Transfer-Encoding.";
inline constexpr const char* HTTPUnknownTransferCoding = "Transfer coding not implemented.";
inline constexpr const char* HTTPBadChunk = "Malformed chunked body.";
// Like the other answer bodies here, this is one plain sentence with no conversion, so it can be
// sent without formatting.
inline constexpr const char* HTTPBodyTooLarge = "Request body too large.";
inline constexpr const char* HTTPConnectNotAllowed = "CONNECT is not served here.";
inline constexpr const char* HTTPMethodNotAllowed = "Method not allowed here.";
inline constexpr const char* HTTPMethodNotImplemented = "Method not implemented.";
// The body of the 503 for a request whose session store cannot be reached; what
// went wrong is the store's to tell the operator, not the client.
inline constexpr const char* HTTPSessionStoreUnavailable = "Session store unavailable.";
// A fixed text with no conversion, so nothing of the caught exception's own message can reach the
// client through it.
inline constexpr const char* HTTPUnknownException = "Unknown exception.";
// A multipart/form-data body that is not one, or that passes a limit.
inline constexpr const char* MultipartBadDelimiter = "Malformed boundary line in the form data.";
inline constexpr const char* MultipartBadPartHead = "Malformed part head in the form data.";
inline constexpr const char* MultipartNotFormData = "A part of the form data is not form-data.";
inline constexpr const char* MultipartUnterminated =
    "The form data ended before its closing boundary.";
// None of the multipart texts takes an argument, so the limit that was passed is not named in the
// message.
inline constexpr const char* MultipartTooManyParts = "Too many parts in the form data.";
inline constexpr const char* MultipartPartHeadTooLarge =
    "A part head of the form data is too large.";
inline constexpr const char* MultipartTooLarge = "The form data is too large.";
// Uploads into a served folder that are not stored.
inline constexpr const char* UploadNameRefused = "A file name of the upload cannot be used here.";
inline constexpr const char* UploadNoRoom = "There is not enough room on the disk for the upload.";
inline constexpr const char* UploadFileTooLarge =
    "A file of the upload is larger than the server may write.";
inline constexpr const char* UploadFolderRefuses = "The folder does not take files.";
// Ends in a colon and a blank and has no conversion, so the reason is appended after it rather
// than formatted into it.
inline constexpr const char* UploadFailed = "The upload could not be stored: ";
inline constexpr const char* UploadNameTaken = "Every name for a file of the upload is taken.";
inline constexpr const char* UploadNoFile = "The upload holds no file.";
inline constexpr const char* UploadPutNeedsName = "A PUT names the file it stores.";
inline constexpr const char* UploadNotAForm = "Files are uploaded as multipart/form-data.";
// Names the file handler's CreateBodyStream and the server's OnCreateBodyStream literally.
// Renaming either member leaves this text pointing at the old name.
inline constexpr const char* UploadNotWired =
    "Uploads need the file handler's CreateBodyStream as the server's OnCreateBodyStream.";
// The one %s is the class name the method is already registered with.
inline constexpr const char* AuthAlreadyRegistered =
    "This authentication method is already registered with class name %s.";
// The three MIME texts have no conversion, so the extension or type in question is not named in
// the message.
inline constexpr const char* MimeExtensionEmpty = "Extension is empty";
inline constexpr const char* MimeTypeEmpty = "Mimetype is empty";
inline constexpr const char* MimeExtensionExists = "Extension already exits";

}  // namespace kiv::rs
