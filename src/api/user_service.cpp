/*
 * Turns typed calls on users and enrollments into unary RPCs. Each method of the client pairs its
 * request with one of the method specs below and names the response type for CallUnary, whose
 * Result goes back to the caller unchanged, failure included. The methods keep nothing between
 * calls; the one thing they share is the RPC client that the factory moves in. Any order between
 * calls, such as creating an enrollment before completing it, is left to the caller.
 */
#include "api/user_service.h"

namespace velmora::api {

// The specs all have the same type and name their method as plain text, so the compiler does not
// notice when a method passes the wrong one. A spec, the request and the response type given to
// CallUnary have to be kept in step by hand: CreateUser goes with v1::CreateUserRequest and
// v1::User.
MethodSpec userServiceCreateUserSpec{"velmora/v1/user.proto", "UserService", "CreateUser"};
MethodSpec userServiceGetUserSpec{"velmora/v1/user.proto", "UserService", "GetUser"};
MethodSpec userServiceListUsersSpec{"velmora/v1/user.proto", "UserService", "ListUsers"};
MethodSpec userServiceUpdateUserSpec{"velmora/v1/user.proto", "UserService", "UpdateUser"};
MethodSpec userServiceDeleteUserSpec{"velmora/v1/user.proto", "UserService", "DeleteUser"};
MethodSpec userServiceCreateUserEnrollmentSpec{"velmora/v1/user.proto", "UserService",
                                               "CreateUserEnrollment"};
MethodSpec userServiceGetUserEnrollmentSpec{"velmora/v1/user.proto", "UserService",
                                            "GetUserEnrollment"};
MethodSpec userServiceListUserEnrollmentsSpec{"velmora/v1/user.proto", "UserService",
                                              "ListUserEnrollments"};
MethodSpec userServiceRevokeUserEnrollmentSpec{"velmora/v1/user.proto", "UserService",
                                               "RevokeUserEnrollment"};
MethodSpec userServiceCompleteUserEnrollmentSpec{"velmora/v1/user.proto", "UserService",
                                                 "CompleteUserEnrollment"};
// Addressed to UserService in user.proto, although its name suggests the system service, which has
// a proto file of its own.
MethodSpec userServiceInitializeSystemSpec{"velmora/v1/user.proto", "UserService",
                                           "InitializeSystem"};

namespace {

// Differs from its base class only in the case of the first letter. The unnamed namespace keeps it
// local, so other code reaches it through NewUserServiceClient.
class userServiceClient : public UserServiceClient {
 public:
  explicit userServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::User>> CreateUser(const net::Context& ctx,
                                               const v1::CreateUserRequest& req) override {
    return CallUnary<v1::User>(client_, ctx, userServiceCreateUserSpec, req);
  }

  Result<std::unique_ptr<v1::User>> GetUser(const net::Context& ctx,
                                            const v1::GetUserRequest& req) override {
    return CallUnary<v1::User>(client_, ctx, userServiceGetUserSpec, req);
  }

  // Makes one call and hands over the whole response message, not a list taken out of it.
  Result<std::unique_ptr<v1::ListUsersResponse>> ListUsers(
      const net::Context& ctx, const v1::ListUsersRequest& req) override {
    return CallUnary<v1::ListUsersResponse>(client_, ctx, userServiceListUsersSpec, req);
  }

  // The updated user is the one in the result; the request is const and stays as the caller filled
  // it.
  Result<std::unique_ptr<v1::User>> UpdateUser(const net::Context& ctx,
                                               const v1::UpdateUserRequest& req) override {
    return CallUnary<v1::User>(client_, ctx, userServiceUpdateUserSpec, req);
  }

  // Success still carries a message, but Empty has no fields, so the Result itself is all that
  // tells the caller how the deletion went.
  Result<std::unique_ptr<google::protobuf::Empty>> DeleteUser(
      const net::Context& ctx, const v1::DeleteUserRequest& req) override {
    return CallUnary<google::protobuf::Empty>(client_, ctx, userServiceDeleteUserSpec, req);
  }

  Result<std::unique_ptr<v1::CreateUserEnrollmentResponse>> CreateUserEnrollment(
      const net::Context& ctx, const v1::CreateUserEnrollmentRequest& req) override {
    return CallUnary<v1::CreateUserEnrollmentResponse>(client_, ctx,
                                                       userServiceCreateUserEnrollmentSpec, req);
  }

  Result<std::unique_ptr<v1::GetUserEnrollmentResponse>> GetUserEnrollment(
      const net::Context& ctx, const v1::GetUserEnrollmentRequest& req) override {
    return CallUnary<v1::GetUserEnrollmentResponse>(client_, ctx, userServiceGetUserEnrollmentSpec,
                                                    req);
  }

  Result<std::unique_ptr<v1::ListUserEnrollmentsResponse>> ListUserEnrollments(
      const net::Context& ctx, const v1::ListUserEnrollmentsRequest& req) override {
    return CallUnary<v1::ListUserEnrollmentsResponse>(client_, ctx,
                                                      userServiceListUserEnrollmentsSpec, req);
  }

  Result<std::unique_ptr<v1::RevokeUserEnrollmentResponse>> RevokeUserEnrollment(
      const net::Context& ctx, const v1::RevokeUserEnrollmentRequest& req) override {
    return CallUnary<v1::RevokeUserEnrollmentResponse>(client_, ctx,
                                                       userServiceRevokeUserEnrollmentSpec, req);
  }

  Result<std::unique_ptr<v1::CompleteUserEnrollmentResponse>> CompleteUserEnrollment(
      const net::Context& ctx, const v1::CompleteUserEnrollmentRequest& req) override {
    return CallUnary<v1::CompleteUserEnrollmentResponse>(
        client_, ctx, userServiceCompleteUserEnrollmentSpec, req);
  }

  Result<std::unique_ptr<v1::InitializeSystemResponse>> InitializeSystem(
      const net::Context& ctx, const v1::InitializeSystemRequest& req) override {
    return CallUnary<v1::InitializeSystemResponse>(client_, ctx, userServiceInitializeSystemSpec,
                                                   req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

// The caller owns the returned client, which in turn owns the RPC client moved into it.
std::unique_ptr<UserServiceClient> NewUserServiceClient(net::RPCClient client) {
  return std::make_unique<userServiceClient>(std::move(client));
}

}  // namespace velmora::api
