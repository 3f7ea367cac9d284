// The stub of velmora.v1.UserService: users, enrollments and the system's initialisation.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/user.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec userServiceCreateUserSpec;
extern MethodSpec userServiceGetUserSpec;
extern MethodSpec userServiceListUsersSpec;
extern MethodSpec userServiceUpdateUserSpec;
extern MethodSpec userServiceDeleteUserSpec;
extern MethodSpec userServiceCreateUserEnrollmentSpec;
extern MethodSpec userServiceGetUserEnrollmentSpec;
extern MethodSpec userServiceListUserEnrollmentsSpec;
extern MethodSpec userServiceRevokeUserEnrollmentSpec;
extern MethodSpec userServiceCompleteUserEnrollmentSpec;
extern MethodSpec userServiceInitializeSystemSpec;

class UserServiceClient {
 public:
  virtual ~UserServiceClient() = default;
  virtual Result<std::unique_ptr<v1::User>> CreateUser(const net::Context& ctx,
                                                       const v1::CreateUserRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::User>> GetUser(const net::Context& ctx,
                                                    const v1::GetUserRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListUsersResponse>> ListUsers(
      const net::Context& ctx, const v1::ListUsersRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::User>> UpdateUser(const net::Context& ctx,
                                                       const v1::UpdateUserRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteUser(
      const net::Context& ctx, const v1::DeleteUserRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::CreateUserEnrollmentResponse>> CreateUserEnrollment(
      const net::Context& ctx, const v1::CreateUserEnrollmentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::GetUserEnrollmentResponse>> GetUserEnrollment(
      const net::Context& ctx, const v1::GetUserEnrollmentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListUserEnrollmentsResponse>> ListUserEnrollments(
      const net::Context& ctx, const v1::ListUserEnrollmentsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::RevokeUserEnrollmentResponse>> RevokeUserEnrollment(
      const net::Context& ctx, const v1::RevokeUserEnrollmentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::CompleteUserEnrollmentResponse>> CompleteUserEnrollment(
      const net::Context& ctx, const v1::CompleteUserEnrollmentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::InitializeSystemResponse>> InitializeSystem(
      const net::Context& ctx, const v1::InitializeSystemRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<UserServiceClient> NewUserServiceClient(net::RPCClient client);

}  // namespace velmora::api
