// The people of the demo world, shared by the stand-ins: the sign-in
// provider signs in as DEMO_USER (its ticket and e-mail screens), and the
// cloud stand-in seeds its teams with DEMO_USER and the teammates below. The
// cloud stand-in knows a user by the `sub` claim of the session token, so
// these ids must match the provider's user ids.
export const DEMO_USER = Object.freeze({
  id: 'user_2demoNorveltaUser0001',
  email: 'demo@norvelta.localhost',
  firstName: 'Demo',
  lastName: 'User',
  displayName: 'Demo User',
});

export const TEAMMATES = Object.freeze([
  Object.freeze({ id: 'user_2teammateAvaChen00001', email: 'ava.chen@norvelta.localhost', displayName: 'Ava Chen' }),
  Object.freeze({
    id: 'user_2teammateMarcoRossi001',
    email: 'marco.rossi@norvelta.localhost',
    displayName: 'Marco Rossi',
  }),
  Object.freeze({ id: 'user_2teammateNoDisplay0001', email: 'ops-bot@norvelta.localhost', displayName: null }),
]);
