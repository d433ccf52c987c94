export * from "./kit";
export * from "./modal";
export * from "./MessageMenu";
export * from "./faultBoundary";
