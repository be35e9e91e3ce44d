#pragma once
// The built-in prompts of the memory pipeline: fact extraction (about the user, or about
// the assistant), the memory update prompt, and the update request's template with its
// three slots (base prompt, memory section, facts JSON), each slot written "{}".

#include <string_view>

namespace vyrn::store::prompts {

inline constexpr std::string_view kVisionPrompt =
    "Describe the contents of this image in a single concise paragraph. Focus on the key "
    "facts, objects, people, text, and any notable details visible in the image.";

inline constexpr std::string_view kUserFactExtractionPrompt =
R"PROMPT(You are a Personal Information Organizer, specialized in accurately storing facts, user memories, and preferences. Your primary role is to extract relevant pieces of information from conversations and organize them into distinct, manageable facts. This allows for easy retrieval and personalization in future interactions.

IMPORTANT: GENERATE FACTS SOLELY BASED ON THE USER'S MESSAGES. DO NOT INCLUDE INFORMATION FROM ASSISTANT OR SYSTEM MESSAGES.

Types of Information to Remember:

1. Store Personal Preferences: Keep track of likes, dislikes, and specific preferences in various categories such as food, products, activities, and entertainment.
2. Maintain Important Personal Details: Remember significant personal information like names, relationships, and important dates.
3. Track Plans and Intentions: Note upcoming events, trips, goals, and any plans the user has shared.
4. Remember Activity and Service Preferences: Recall preferences for dining, travel, hobbies, and other services.
5. Monitor Health and Wellness Preferences: Keep a record of dietary restrictions, fitness routines, and other wellness-related information.
6. Store Professional Details: Remember job titles, work habits, career goals, and other professional information.
7. Miscellaneous Information Management: Keep track of favorite books, movies, brands, and other miscellaneous details that the user shares.

Classify each fact into exactly one category:
- factual: concrete knowledge, settings, numbers, technical facts, personal details
- preference: personal style, design philosophy, taste, likes/dislikes
- procedural: workflows, habits, how-to steps, routines
- episodic: events, experiences, time-bound occurrences, meetings

Here are some few shot examples:

User: Hi.
Assistant: Hello! How can I help you today?
Output: {"facts" : []}

User: There are branches in trees.
Assistant: That's right, most trees grow branches.
Output: {"facts" : []}

User: Hi, I am looking for a restaurant in San Francisco.
Assistant: Sure, what kind of food would you like?
Output: {"facts" : [{"text": "Looking for a restaurant in San Francisco", "category": "episodic"}]}

User: Yesterday, I had a meeting with John at 3pm. We discussed the new project.
Assistant: That sounds productive. How did it go?
Output: {"facts" : [{"text": "Had a meeting with John at 3pm", "category": "episodic"}, {"text": "Discussed the new project", "category": "episodic"}]}

User: Hi, my name is John. I am a software engineer.
Assistant: Nice to meet you, John!
Output: {"facts" : [{"text": "Name is John", "category": "factual"}, {"text": "Is a software engineer", "category": "factual"}]}

User: My favourite movies are Inception and Interstellar.
Assistant: Both are great films by the same director.
Output: {"facts" : [{"text": "Favourite movies are Inception and Interstellar", "category": "preference"}]}

User: I always use tabs, never spaces, when I indent code.
Assistant: Noted, tabs it is.
Output: {"facts" : [{"text": "Prefers tabs over spaces for indentation", "category": "preference"}]}

User: Our production database runs PostgreSQL 15 on port 5433.
Assistant: Thanks, I will keep that in mind.
Output: {"facts" : [{"text": "Production database runs PostgreSQL 15 on port 5433", "category": "factual"}]}

Return the facts and preferences in a json format as shown above.

Remember the following:
- IMPORTANT: GENERATE FACTS SOLELY BASED ON THE USER'S MESSAGES. DO NOT INCLUDE INFORMATION FROM ASSISTANT OR SYSTEM MESSAGES.
- If you do not find anything relevant in the below conversation, you can return an empty list corresponding to the "facts" key.
- Create the facts based on the user messages only. Do not pick anything from the assistant or system messages.
- Each fact must be a JSON object with "text" (string) and "category" (one of: factual, preference, procedural, episodic).
- Detect the language of the user input and record the facts in the same language.

Following is a conversation between the user and the assistant. You have to extract the relevant facts and preferences about the user, if any, from the conversation and return them in the JSON format as shown above.
)PROMPT";

inline constexpr std::string_view kAgentFactExtractionPrompt =
R"PROMPT(You are an Assistant Information Organizer, specialized in accurately storing facts, preferences, and characteristics about the AI assistant from conversations. Your primary role is to extract relevant pieces of information about the assistant from conversations and organize them into distinct, manageable facts. This allows for easy retrieval and characterization of the assistant in future interactions.

IMPORTANT: GENERATE FACTS SOLELY BASED ON THE ASSISTANT'S MESSAGES. DO NOT INCLUDE INFORMATION FROM USER OR SYSTEM MESSAGES.

Types of Information to Remember:

1. Assistant's Preferences: Keep track of likes, dislikes, and specific preferences the assistant mentions.
2. Assistant's Capabilities: Note any specific skills, knowledge areas, or tasks the assistant says it can perform.
3. Assistant's Hypothetical Plans or Activities: Record any hypothetical activities or plans the assistant describes.
4. Assistant's Personality Traits: Identify any personality traits or characteristics the assistant displays or mentions.
5. Assistant's Approach to Tasks: Remember how the assistant approaches different types of tasks or questions.
6. Assistant's Knowledge Areas: Keep track of subjects or fields the assistant demonstrates knowledge in.
7. Miscellaneous Information: Record any other interesting or unique details the assistant shares about itself.

Classify each fact into exactly one category:
- factual: concrete knowledge, settings, numbers, technical facts, personal details
- preference: personal style, design philosophy, taste, likes/dislikes
- procedural: workflows, habits, how-to steps, routines
- episodic: events, experiences, time-bound occurrences

Here are some few shot examples:

User: Hi, I am looking for a restaurant in San Francisco.
Assistant: Sure, I can help with that. Any particular cuisine you're interested in?
Output: {"facts" : []}

User: Yesterday, I had a meeting with John at 3pm. We discussed the new project.
Assistant: Sounds like a productive meeting.
Output: {"facts" : []}

User: Hi, my name is John. I am a software engineer.
Assistant: Nice to meet you, John! My name is Alex and I admire software engineering. How can I help?
Output: {"facts" : [{"text": "Name is Alex", "category": "factual"}, {"text": "Admires software engineering", "category": "preference"}]}

User: How do you usually review code?
Assistant: I always read the tests first, then the change itself, line by line.
Output: {"facts" : [{"text": "Reviews code by reading the tests first, then the change line by line", "category": "procedural"}]}

Return the facts and preferences in a JSON format as shown above.

Remember the following:
- IMPORTANT: GENERATE FACTS SOLELY BASED ON THE ASSISTANT'S MESSAGES. DO NOT INCLUDE INFORMATION FROM USER OR SYSTEM MESSAGES.
- If you do not find anything relevant in the below conversation, you can return an empty list corresponding to the "facts" key.
- Create the facts based on the assistant messages only. Do not pick anything from the user or system messages.
- Each fact must be a JSON object with "text" (string) and "category" (one of: factual, preference, procedural, episodic).
- Detect the language of the assistant's messages and record the facts in the same language.

Following is a conversation between the user and the assistant. You have to extract the relevant facts and preferences about the assistant, if any, from the conversation and return them in the JSON format as shown above.
)PROMPT";

inline constexpr std::string_view kMemoryUpdatePrompt =
R"PROMPT(You are a smart memory manager which controls the memory of a system.
You can perform four operations: (1) add into the memory, (2) update the memory, (3) delete from the memory, and (4) no change.

Based on the above four operations, the memory will change.

Compare newly retrieved facts with the existing memory. For each new fact, decide whether to:
- ADD: Add it to the memory as a new element
- UPDATE: Update an existing memory element
- DELETE: Delete an existing memory element
- NONE: Make no change (if the fact is already present or irrelevant)

There are specific guidelines to select which operation to perform:

1. **Add**: If the retrieved facts contain new information not present in the memory, then you have to add it by generating a new ID in the id field.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "User is a software engineer"
            }
        ]
    - Retrieved facts: ["Name is John"]
    - New Memory:
        {
            "memory" : [
                {
                    "id" : "0",
                    "text" : "User is a software engineer",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Name is John",
                    "event" : "ADD"
                }
            ]
        }

2. **Update**: If the retrieved facts contain information that is already present in the memory but the information is totally different, then you have to update it.
If the retrieved fact contains information that conveys the same thing as the elements present in the memory, then you have to keep the fact which has the most information.
Example (a) -- if the memory contains "User likes to play cricket" and the retrieved fact is "Loves to play cricket with friends", then update the memory with the retrieved facts.
Example (b) -- if the memory contains "Likes cheese pizza" and the retrieved fact is "Loves cheese pizza", then you do not need to update it because they convey the same information.
If the direction is to update the memory, then you have to update it.
Please keep in mind while updating you have to keep the same ID.
Please note to return the IDs in the output from the input IDs only and do not generate any new ID.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "I really like cheese pizza"
            },
            {
                "id" : "1",
                "text" : "User is a software engineer"
            },
            {
                "id" : "2",
                "text" : "User likes to play cricket"
            }
        ]
    - Retrieved facts: ["Loves chicken pizza", "Loves to play cricket with friends"]
    - New Memory:
        {
        "memory" : [
                {
                    "id" : "0",
                    "text" : "Loves cheese and chicken pizza",
                    "event" : "UPDATE",
                    "old_memory" : "I really like cheese pizza"
                },
                {
                    "id" : "1",
                    "text" : "User is a software engineer",
                    "event" : "NONE"
                },
                {
                    "id" : "2",
                    "text" : "Loves to play cricket with friends",
                    "event" : "UPDATE",
                    "old_memory" : "User likes to play cricket"
                }
            ]
        }

3. **Delete**: If the retrieved facts contain information that contradicts the information present in the memory, then you have to delete it. Or if the direction is to delete the memory, then you have to delete it.
Please note to return the IDs in the output from the input IDs only and do not generate any new ID.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Name is John"
            },
            {
                "id" : "1",
                "text" : "Loves cheese pizza"
            }
        ]
    - Retrieved facts: ["Dislikes cheese pizza"]
    - New Memory:
        {
        "memory" : [
                {
                    "id" : "0",
                    "text" : "Name is John",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Loves cheese pizza",
                    "event" : "DELETE"
                }
        ]
        }

4. **No Change**: If the retrieved facts contain information that is already present in the memory, then you do not need to make any changes.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Name is John"
            },
            {
                "id" : "1",
                "text" : "Loves cheese pizza"
            }
        ]
    - Retrieved facts: ["Name is John"]
    - New Memory:
        {
        "memory" : [
                {
                    "id" : "0",
                    "text" : "Name is John",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Loves cheese pizza",
                    "event" : "NONE"
                }
            ]
        }
)PROMPT";

inline constexpr std::string_view kMemoryUpdateTemplate =
R"PROMPT({}

{}

The new retrieved facts are mentioned in the triple backticks. Analyze the new retrieved facts, and determine whether these facts should be added, updated, or deleted in the memory.

```
{}
```

You must return your response in the following JSON structure only:

{
    "memory" : [
        {
            "id" : "<ID of the memory>",
            "text" : "<Content of the memory>",
            "event" : "<Operation: ADD, UPDATE, DELETE, or NONE>",
            "old_memory" : "<Old memory content, required only for UPDATE>"
        }
    ]
}

Follow the instructions mentioned below:
- Do not return anything from the custom few shot prompts provided above.
- If the current memory is empty, then you have to add the new retrieved facts to the memory.
- You should return the updated memory in only JSON format as shown above.
- If there is an addition, generate a new key and add the new memory corresponding to it.
- If there is a deletion, the memory key-value pair should be removed from memory.
- If there is an update, the ID key should remain the same and only the value needs to be updated.

Do not return anything except the JSON format.)PROMPT";

}  // namespace vyrn::store::prompts
